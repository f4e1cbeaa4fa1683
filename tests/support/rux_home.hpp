#pragma once
// Running the rux binary in a temporary HOME, with a registry of two
// installations written by the core library, and answering its prompts
// through a pseudo-terminal.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/tree.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "support/test_env.hpp"

namespace rux::test {

/// A temporary HOME for the rux binary, with its registry path and log file.
class RuxHome {
 public:
  RuxHome();
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path registry_path() const { return home() / ".ombrix/tools/rux_tarvik.json"; }
  std::filesystem::path log_path() const { return home() / ".local/share/rux/logs/rux.log"; }
  std::map<std::string, std::string> env() const;
  /// The RUX_TEST_ENDPOINTS the binary gets ("{}": the test build's own).
  void set_endpoints_json(std::string json) { endpoints_json_ = std::move(json); }
  /// Makes the prerequisites check of the binary see a Debian system whose
  /// package manager is a stand-in ("apt" and "dpkg-query" in home()/bin, first on PATH)
  /// listing exactly the `installed` packages; nothing is ever installed.
  void use_package_manager_stand_in(const std::vector<std::string>& installed);
  /// Puts the folder in front of the binary's PATH.
  void prepend_path(const std::filesystem::path& folder);
  /// One more environment variable of the binary.
  void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }

  /// Two installations "v5.1" (selected) and "v5.2", each with its framework
  /// folder (a checkout: a marker file and an empty tool list) inside its own parent folder and an
  /// activation script exporting RUX_TEST_MARK=<name>. `same_name` gives both
  /// the name "v5".
  std::vector<TarvikInstallation> write_two_installations(bool same_name = false);
  TarvikConfig registry() const { return TarvikConfig::from_file(registry_path()); }
  /// Marks the framework folder and the folder that holds it as rux marks
  /// what it makes there, under the key of this HOME (the binary's own).
  void mark_installation(const std::filesystem::path& framework) const;
  /// Whether the folder carries the mark rux makes there (files::is_made),
  /// checked under the key of this HOME.
  bool is_made(const std::filesystem::path& folder, files::Made kind) const;

  /// Runs rux with the arguments, without a controlling terminal.
  ProcessResult run(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd = {},
                    int timeout_s = 60) const;

  /// Runs rux on a pseudo-terminal, sending each of `keys` once the output
  /// holds the text paired with it; returns what the terminal showed and the
  /// exit status. Every wait is bounded.
  ProcessResult run_on_terminal(const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& keys) const;

 private:
  TempDir home_;
  std::string endpoints_json_ = "{}";
  std::vector<std::filesystem::path> path_prefix_;
  std::map<std::string, std::string> extra_env_;
};

/// The rux binary on a pseudo-terminal of its own, in its foreground, as a
/// shell starts it: the test reads what it draws and types on the
/// terminal's side as a user would (Ctrl-C reaches rux as the terminal's
/// own SIGINT). Every wait is bounded.
class OnTerminal {
 public:
  OnTerminal(const RuxHome& home, const std::vector<std::string>& args,
             const std::optional<std::filesystem::path>& cwd = {});
  /// Kills rux when it still runs, and waits for it.
  ~OnTerminal();
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

  /// Reads what rux draws until `ready()` holds (asked before every read)
  /// or rux has closed the terminal, `seconds` (times patience()) at most;
  /// whether `ready()` held.
  bool read_until(const std::function<bool()>& ready, int seconds);
  /// Types the bytes; whether they were written whole.
  bool type(std::string_view bytes);
  /// Reads what rux draws until it closes the terminal, `seconds` (times
  /// patience()) at most, kills it when it has not by then, and waits for
  /// its end: its wait status (as waitpid gives it).
  int wait(int seconds);
  /// Everything rux drew so far.
  const std::string& shown() const { return shown_; }

 private:
  void read_some(int timeout_ms);
  pid_t pid_ = -1;
  int master_ = -1;
  bool closed_ = false;
  std::optional<int> status_;
  std::string shown_;
};

/// The log lines ("YYYY-MM-DD HH:MM:SS - LEVEL - message") of a text whose
/// level and message match; the time is checked against the line format.
std::vector<std::string> log_messages(const std::string& text, const std::string& level);

/// Every name the prerequisites check asks the package manager about on
/// Debian (read with an os-release of Debian's in `home`).
std::vector<std::string> debian_prerequisites(const RuxHome& home);

}  // namespace rux::test
