/*
 * Runs the rux binary as a child process whose environment points at a temporary HOME, and
 * prepares what that HOME holds. The setup calls change either files below home() or fields that
 * env() turns into variables, so they have to come before the run they are meant to affect. Plain
 * runs go through run_process; prompt runs use an OnTerminal, which forks the binary on a
 * pseudo-terminal and gathers its output in one growing string that is searched for prompts. End
 * of input on that terminal is taken as the end of rux, and the child is then reaped once.
 */
#include "support/rux_home.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "lib/system/system_dependencies.hpp"
#include "support/rux_made.hpp"

extern char** environ;

namespace rux::test {

RuxHome::RuxHome() { std::filesystem::create_directories(home() / ".ombrix/tools"); }

std::map<std::string, std::string> RuxHome::env() const {
  std::map<std::string, std::string> vars{{"HOME", home().string()},
                                          {"XDG_DATA_HOME", (home() / ".local/share").string()},
                                          {"XDG_CONFIG_HOME", (home() / ".config").string()},
                                          {"RUX_TEST_ENDPOINTS", endpoints_json_},
                                          {"RUX_TEST_OS_RELEASE", (home() / "etc/os-release").string()},
                                          {"RUX_TEST_UDEV_RULES_DIR", (home() / "etc/udev/rules.d").string()}};
  // Without a prefix the map has no PATH, and OnTerminal then passes on the test process's own.
  // With prefixes /a and /b and a current PATH of /usr/bin the value is /a:/b:/usr/bin, so the
  // folder added first wins.
  if (!path_prefix_.empty()) {
    std::string path;
    for (const auto& folder : path_prefix_) path += folder.string() + ":";
    const char* current = std::getenv("PATH");
    path += current != nullptr ? current : "/usr/bin:/bin";
    vars["PATH"] = path;
  }
  // Applied last, so set_env can replace any value above, PATH included.
  for (const auto& [name, value] : extra_env_) vars[name] = value;
  return vars;
}

void RuxHome::prepend_path(const std::filesystem::path& folder) { path_prefix_.push_back(folder); }

void RuxHome::use_package_manager_stand_in(const std::vector<std::string>& installed) {
  write_file(home() / "etc/os-release", "ID=debian\n");
  std::string script =
      "#!/bin/sh\ncase \"$1\" in\n  --version) echo 'apt 2.6.1 (stand-in)' ;;\n"
      "  list) printf '%s/stable,now 1.0 amd64 [installed]\\n' ";
  for (const auto& name : installed) script += "'" + name + "' ";
  // Given no arguments, printf would still use its format once and print a line with an empty
  // package name, so the list branch becomes the no-op ":".
  if (installed.empty()) script = "#!/bin/sh\ncase \"$1\" in\n  --version) echo 'apt 2.6.1 (stand-in)' ;;\n  list) :";
  script += " ;;\n  *) echo \"the stand-in installs nothing\" >&2; exit 100 ;;\nesac\n";
  write_executable(home() / "bin/apt", script);
  // The package database says the same.
  std::string listing = "#!/bin/sh\nprintf 'installed %s\\n' bash";
  // The shell's printf repeats its format for each argument, one "installed NAME" line apiece;
  // bash stands first, so the listing is not empty even without packages.
  for (const auto& name : installed) listing += " '" + name + "'";
  write_executable(home() / "bin/dpkg-query", listing + "\n");
  prepend_path(home() / "bin");
}

std::vector<TarvikInstallation> RuxHome::write_two_installations(bool same_name) {
  std::vector<TarvikInstallation> records;
  for (const char* version : {"v5.1", "v5.2"}) {
    // Only the recorded name is shared under same_name: ids, folders and scripts still come from
    // the version, as in id-v5.1 and id-v5.2.
    const std::string name = same_name ? "v5" : version;
    // As rux installs them: the folders carry its marks, the scripts read as its own.
    const auto parent = home() / ".ombrix" / version;
    const auto framework = parent / "tarvik";
    std::filesystem::create_directories(framework);
    write_file(framework / "marker", "x");
    write_file(framework / "tools/tools.json", R"({"version": 2, "tools": []})");
    mark_installation(framework);
    const auto script = home() / ".ombrix/tools" / (std::string("activate_tarvik_") + version + "_env.sh");
    write_rux_script(script, "export RUX_TEST_MARK=" + std::string(version) + "\n");
    records.push_back(TarvikInstallation{script.string(), std::string("id-") + version,
                                         (home() / ".ombrix/tools").string(), name, framework.string(),
                                         (home() / ".ombrix/tools/python/bin/python").string()});
  }
  TarvikConfig config;
  config.tarvik_installed = records;
  config.tarvik_selected_id = records[0].id;
  config.to_file(registry_path(), true, false);
  return records;
}

void RuxHome::mark_installation(const std::filesystem::path& framework) const {
  // Marking happens in the test process, so its data folder is switched to this HOME for the call;
  // otherwise the seal would use a key the binary does not look up.
  ScopedEnv data_home("XDG_DATA_HOME", (home() / ".local/share").string());
  mark_made_folder(framework.parent_path());
  mark_checkout(framework);
}

bool RuxHome::is_made(const std::filesystem::path& folder, files::Made kind) const {
  ScopedEnv data_home("XDG_DATA_HOME", (home() / ".local/share").string());
  return files::is_made(folder.parent_path(), folder, kind);
}

ProcessResult RuxHome::run(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
                           int timeout_s) const {
  // setsid starts rux in a new session, which has no controlling terminal; -w waits for it and
  // passes on its exit status.
  std::vector<std::string> argv{"setsid", "-w", RUX_BINARY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env(), cwd, {}, timeout_s);
}

ProcessResult RuxHome::run_on_terminal(const std::vector<std::string>& args,
                                       const std::vector<std::pair<std::string, std::string>>& keys) const {
  OnTerminal run(*this, args);
  std::size_t next_key = 0;
  std::size_t searched_from = 0;
  const auto ready = [&] {
    while (next_key < keys.size()) {
      auto at = run.shown().find(keys[next_key].first, searched_from);
      if (at == std::string::npos) break;
      // The search resumes behind the matched text, so two keys waiting for the same prompt need
      // it to appear twice.
      searched_from = at + keys[next_key].first.size();
      if (!run.type(keys[next_key].second)) break;
      ++next_key;
    }
    return false;  // read on until rux closes the terminal
  };
  run.read_until(ready, 120);
  // The reading is over here: either the terminal is closed, or the time is up and wait() kills
  // rux.
  const int status = run.wait(0);
  ProcessResult result;
  result.out = run.shown();
  // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

OnTerminal::OnTerminal(const RuxHome& home, const std::vector<std::string>& args,
                       const std::optional<std::filesystem::path>& cwd) {
  // Environment, arguments and folder are all built before the fork, because allocating in the
  // child could block on a lock another thread held at that moment.
  const auto extra = home.env();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Inherited entries that env() also sets are dropped, so no name reaches rux with two values.
    if (!extra.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
  // These pointers lead into env_text, which must not change again before execve.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{RUX_BINARY_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string folder = cwd ? cwd->string() : std::string();

  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    // Only what is safe after a fork in a process of several threads.
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
}

OnTerminal::~OnTerminal() {
  // A stored status means the child is already reaped and its pid may belong to another process,
  // so it must not be signalled.
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  close(master_);
}

void OnTerminal::read_some(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buffer[4096];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  // Linux reports a terminal whose other side is closed as a read error (EIO), so a negative count
  // is an end just as zero is.
  if (n <= 0) {
    closed_ = true;  // rux closed the terminal: it ended
    return;
  }
  shown_.append(buffer, static_cast<std::size_t>(n));
}

bool OnTerminal::read_until(const std::function<bool()>& ready, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + patient(std::chrono::seconds(seconds));
  for (;;) {
    if (ready()) return true;
    // Tested after ready(), so output from the last read before the close still counts.
    if (closed_ || std::chrono::steady_clock::now() > deadline) return false;
    read_some(100);
  }
}

bool OnTerminal::type(std::string_view bytes) {
  return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

int OnTerminal::wait(int seconds) {
  // A child can be waited for only once; later calls get the stored status.
  if (status_) return *status_;
  read_until([] { return false; }, seconds);
  if (!closed_) kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = status;
  return status;
}

std::vector<std::string> log_messages(const std::string& text, const std::string& level) {
  // The optional \r takes the carriage return a terminal puts before each newline, keeping it out
  // of the captured message.
  static const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - ([A-Z]+) - (.*?)\r?$)");
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (std::regex_match(l, m, line) && m[1] == level) out.push_back(m[2]);
  }
  return out;
}

std::vector<std::string> debian_prerequisites(const RuxHome& home) {
  write_file(home.home() / "etc/os-release", "ID=debian\n");
  // The lookups below run in the test process, so the variable is set here too, not just for the
  // binary. Their lists are joined in order, repeats kept.
  ScopedEnv os_release("RUX_TEST_OS_RELEASE", (home.home() / "etc/os-release").string());
  std::vector<std::string> names = get_prequisites();
  for (const auto& n : get_general_prerequisites_based_on_package_manager()) names.push_back(n);
  for (const auto& n : get_qemu_prerequisites_based_on_package_manager()) names.push_back(n);
  return names;
}

}  // namespace rux::test
