/*
 * Starts the Python server as a child process on copies of cached fixtures, and steers it over
 * HTTP with libcurl. The constructor fills the served folders, spawns the server, reads its port
 * from a pipe and pings it until it answers. After that, rules, releases and the request log go
 * through `control`, which opens a fresh connection handle for each call. The pipe to the server's
 * standard input stays open as long as the server should run, and `stop` closes it. Fixture trees
 * are shared between processes through the build tree, while certificates are made once per
 * process.
 */
#include "support/maker_world.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rux::test {
namespace fs = std::filesystem;

namespace {

const char* kPython = "/usr/bin/python3";

fs::path fixtures_dir() { return fs::path(RUX_FIXTURES_DIR); }

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters because `tolower` is undefined for negative values, which a plain char above
  // 127 can have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string base64_decode(std::string_view in) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  // `bits` is the number of surplus low bits once a whole byte is there, and negative until then.
  // For "TQ==", T (19) brings it to -2 and Q (16) to 4 with `value` 1232; 1232 >> 4 is 77, the
  // letter M, and both '=' are skipped. Old high bits may overflow out of `value`, since the mask
  // keeps just the byte wanted.
  int bits = -8;
  for (char c : in) {
    auto pos = alphabet.find(c);
    if (pos == std::string_view::npos) continue;  // '=' padding and line breaks
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

/// Copies a fixture tree (symbolic links kept as links).
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                         fs::copy_options::overwrite_existing);
}

// The key covers the bytes of the script alone, so an edited script gets a new cache folder, while
// a change in anything else the script uses does not.
std::string content_key(const fs::path& file) {
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a, stable across runs
  for (unsigned char c : read_file(file)) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  // Sixteen hex digits and the terminating zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
  return buf;
}

/// The output folder of a fixture script, built once and kept in the build
/// tree (tests/world-cache/<script>-<hash of the script>), so the test
/// programs that ctest runs in parallel share one copy. A builder works in a
/// folder of its own and renames it into place; the loser of a race drops its
/// copy.
struct FixtureCache {
  std::once_flag once;
  fs::path dir;
  std::string error;
};

const fs::path& build_cached(FixtureCache& cache, const std::string& script) {
  // A failed script is recorded in `error` instead of thrown here, because an exception leaving
  // `call_once` would leave the flag unset and make the next caller run the build again. The throw
  // after the block then gives every caller the same message.
  std::call_once(cache.once, [&] {
    const fs::path source = fixtures_dir() / script;
    const fs::path cache_root = fs::path(RUX_BINARY_PATH).parent_path() / "tests" / "world-cache";
    const fs::path final_dir = cache_root / (fs::path(script).stem().string() + "-" + content_key(source));
    // The manifest is the sign of a finished build: work happens under another name, and the
    // folder gets its final name only after the script has succeeded.
    if (fs::exists(final_dir / "manifest.json")) {
      cache.dir = final_dir;
      return;
    }
    fs::create_directories(cache_root);
    // The process id keeps parallel builders apart. A folder left by an earlier process with the
    // same id is removed first, and staying under `cache_root` lets the later rename work as a
    // plain move.
    const fs::path work = cache_root / ("tmp-" + std::to_string(getpid()) + "-" + fs::path(script).stem().string());
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work);
    // Home and git configuration point into the work folder, so the user's and the system's git
    // settings do not shape the fixture.
    auto result = run_process({kPython, source.string(), work.string()},
                              {{"GIT_CONFIG_NOSYSTEM", "1"},
                               {"GIT_CONFIG_GLOBAL", (work / ".gitconfig").string()},
                               {"HOME", work.string()}},
                              std::nullopt, {}, 120);
    if (result.status != 0) {
      cache.error = script + " failed (" + std::to_string(result.status) + "): " + result.err + result.out;
      fs::remove_all(work, ec);
      return;
    }
    // Renaming onto a folder that already has content fails, which is how a lost race shows. The
    // check that follows accepts the winner's copy and reports an error only if no manifest is
    // there at all.
    fs::rename(work, final_dir, ec);
    if (ec) fs::remove_all(work, ec);  // another test program was first
    if (!fs::exists(final_dir / "manifest.json")) {
      cache.error = "cannot place the " + script + " output in " + final_dir.string();
      return;
    }
    cache.dir = final_dir;
  });
  if (!cache.error.empty()) throw std::runtime_error(cache.error);
  return cache.dir;
}

struct CertCache {
  std::once_flag once;
  // Held by pointer so that the folder is made on first use; the static cache then keeps it until
  // the process ends, as worlds refer to the files in place.
  std::unique_ptr<TempDir> dir;
  std::string error;
};

/// A test CA and a server certificate for 127.0.0.1 and localhost (EC keys,
/// made with the openssl command), once per test process.
const fs::path& test_certificates() {
  static CertCache cache;
  std::call_once(cache.once, [&] {
    cache.dir = std::make_unique<TempDir>();
    const fs::path& d = cache.dir->path();
    write_file(d / "server.ext",
               "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // The order counts: the last step signs the server's request with the CA key, so it needs the
    // output of both earlier ones. The bare file names resolve because each command runs in `d`.
    std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=Rux Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         "server.key", "-out", "server.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "server.pem", "-days", "30", "-extfile", "server.ext"},
    };
    for (const auto& argv : steps) {
      auto result = run_process(argv, {{"RANDFILE", (d / ".rnd").string()}}, d, {}, 60);
      if (result.status != 0) {
        cache.error = "openssl failed: " + result.err;
        return;
      }
    }
  });
  if (!cache.error.empty()) throw std::runtime_error(cache.error);
  return cache.dir->path();
}

// libcurl takes any return value other than the number of bytes offered as a failed transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::optional<std::string> WorldRequest::header(std::string_view name) const {
  auto want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

const fs::path& MakerWorld::framework_fixture() {
  // Each fixture has a static cache of its own, so a failure of one script does not block the
  // other.
  static FixtureCache cache;
  return build_cached(cache, "make_framework_repo.py");
}

const fs::path& MakerWorld::wheels_fixture() {
  static FixtureCache cache;
  return build_cached(cache, "make_wheels.py");
}

MakerWorld::MakerWorld(Options options) : options_(options) {
  root_ = dir_ / "root";
  git_root_ = dir_ / "git";
  fs::create_directories(root_);
  fs::create_directories(git_root_);
  if (options_.framework) {
    const auto& fixture = framework_fixture();
    // The world serves its own copy, so a test can change files or repositories without touching
    // the cache that other test programs read.
    copy_tree(fixture / "git", git_root_);
    copy_tree(fixture / "www", root_);
    manifest_ = nlohmann::json::parse(read_file(fixture / "manifest.json"));
  }
  if (options_.python_index) {
    const auto& wheels = wheels_fixture();
    copy_tree(wheels / "packages", root_ / "packages");
    auto info = nlohmann::json::parse(read_file(wheels / "manifest.json"));
    // With both options the wheels join the framework's manifest under "wheels"; without the
    // framework they start from an empty object.
    if (manifest_.is_null()) manifest_ = nlohmann::json::object();
    manifest_["wheels"] = info["wheels"];
  }

  std::vector<std::string> args = {kPython,
                                   (fixtures_dir() / "maker_world.py").string(),
                                   "--root",
                                   root_.string(),
                                   "--git-root",
                                   git_root_.string(),
                                   "--parent-pid",
                                   std::to_string(getpid())};
  if (options_.tls) {
    cert_dir_ = test_certificates();
    args.insert(args.end(), {"--tls-cert", (cert_dir_ / "server.pem").string(), "--tls-key",
                             (cert_dir_ / "server.key").string()});
  }

  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these ends out of other programs the test starts. If one of them inherited
  // the write end of the server's input, closing it in `stop` would no longer produce an end of
  // file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  const std::string log_path = (dir_ / "server.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made at descriptors 0 and 1 do not carry the close-on-exec flag, so the server
  // keeps exactly these two pipe ends.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until `posix_spawn`
  // has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  // `posix_spawn` returns its error number directly, so the message is made from `rc` and not from
  // `errno`.
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start the maker world: ") + std::strerror(rc));
  }
  stdin_fd_ = in_pipe[1];

  // The first line of its output names the port.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + patient(std::chrono::seconds(60));
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{out_pipe[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop head, where the deadline decides
    // whether to go on.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t got = read(out_pipe[0], buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  close(out_pipe[0]);
  // Both parts are needed: the right beginning, and the line break that proves the number is
  // complete. From "PORT 8123\n", `substr(5)` leaves "8123\n", and `stoi` stops at the line break
  // with 8123.
  if (out.rfind("PORT ", 0) != 0 || out.find('\n') == std::string::npos) {
    // The destructor does not run for an object whose constructor throws, so the server has to be
    // stopped here, and likewise after the ping loop.
    stop();
    throw std::runtime_error("the maker world did not start: " + server_log());
  }
  port_ = std::stoi(out.substr(5));
  base_url_ = std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);

  // Bounded wait until it answers (a minute at most, times the patience).
  const auto answered_by = std::chrono::steady_clock::now() + patient(std::chrono::seconds(60));
  while (std::chrono::steady_clock::now() < answered_by) {
    try {
      // While the server is not yet accepting connections `control` throws; that counts as "not
      // yet" and is tried again after the pause.
      if (control("GET", "/__control/ping").status == 200) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop();
  throw std::runtime_error("the maker world does not answer: " + server_log());
}

MakerWorld::~MakerWorld() { stop(); }

// Asks first and forces later: end of input and SIGTERM, then SIGKILL once the polling has run
// out. Each path reaps the child and resets the members, so a repeated call, such as the
// destructor's, does nothing.
void MakerWorld::stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);  // end of its standard input: the server exits
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {  // at most 5 s
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string MakerWorld::url(std::string_view path) const {
  std::string out = base_url_;
  // An empty path also gets the slash, giving the address of the root folder.
  if (path.empty() || path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

std::string MakerWorld::repo_url(std::string_view repo) const { return url("/git/" + std::string(repo) + ".git"); }

std::optional<fs::path> MakerWorld::ca_file() const {
  if (!options_.tls) return std::nullopt;
  return cert_dir_ / "ca.pem";
}

void MakerWorld::put_file(const fs::path& rel, std::string_view content) const { write_file(root_ / rel, content); }

// Sends one request and returns whatever status the server answers; only a failed transfer throws.
// Callers that need success must therefore check for 200 themselves.
MakerWorld::Reply MakerWorld::control(const std::string& method, const std::string& path,
                                      const std::string& body) const {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  Reply reply;
  const std::string address = url(path);
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a test process with
  // several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // A busy machine starves the server for seconds at a time.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(patient(std::chrono::seconds(30)).count()));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(patient(std::chrono::seconds(120)).count()));
  // The star matches every host, so a proxy set in the environment is not asked for the loopback
  // address.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  std::string ca;
  if (options_.tls) {
    ca = (cert_dir_ / "ca.pem").string();
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // libcurl does not copy the header list, so the guard has to keep it alive until the transfer is
  // done.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  if (method == "POST" || method == "PUT") {
    // The body is not copied either, but the caller's string outlives the call. `CUSTOMREQUEST`
    // keeps PUT from going out as POST, and the explicit size sends an empty body as zero bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    throw std::runtime_error("maker world control " + path + ": " + curl_easy_strerror(code));
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

void MakerWorld::set_rules(const nlohmann::json& rules) {
  auto reply = control("POST", "/__control/rules", rules.dump());
  if (reply.status != 200) throw std::runtime_error("maker world refused the rules: " + reply.body);
}

void MakerWorld::add_rule(const nlohmann::json& rule) {
  auto reply = control("POST", "/__control/rules/add", rule.dump());
  if (reply.status != 200) throw std::runtime_error("maker world refused the rule: " + reply.body);
}

void MakerWorld::clear_rules() { control("DELETE", "/__control/rules"); }

void MakerWorld::release_held() {
  auto reply = control("POST", "/__control/release");
  if (reply.status != 200) throw std::runtime_error("maker world refused the release: " + reply.body);
}

nlohmann::json MakerWorld::rules() const { return nlohmann::json::parse(control("GET", "/__control/rules").body); }

// Fetches the whole log anew on each call, so a result is a snapshot: a request still held at that
// time shows status 0 until a later call.
std::vector<WorldRequest> MakerWorld::requests() const {
  auto list = nlohmann::json::parse(control("GET", "/__control/requests").body);
  std::vector<WorldRequest> out;
  for (const auto& item : list) {
    WorldRequest r;
    r.method = item.value("method", "");
    r.path = item.value("path", "");
    for (const auto& h : item.at("headers")) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    r.body = base64_decode(item.value("body_base64", ""));
    // A value that is absent or null leaves the default, so an unanswered request stays at 0 and
    // one without a rule keeps an empty `rule`.
    if (item.contains("status") && item["status"].is_number()) r.status = item["status"].get<int>();
    if (item.contains("rule") && item["rule"].is_number()) r.rule = item["rule"].get<int>();
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<WorldRequest> MakerWorld::requests_to(std::string_view path) const {
  std::vector<WorldRequest> out;
  for (auto& r : requests()) {
    // "/simple/?a=1" is compared as "/simple/"; without a question mark `find` gives `npos` and
    // the whole path is compared.
    if (std::string_view(r.path).substr(0, r.path.find('?')) == path) out.push_back(std::move(r));
  }
  return out;
}

void MakerWorld::clear_requests() { control("DELETE", "/__control/requests"); }

std::string MakerWorld::server_log() const {
  // The log goes into messages about other failures, so an unreadable file yields an empty text
  // instead of an exception that would hide the first error.
  try {
    return read_file(dir_ / "server.log");
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace rux::test
