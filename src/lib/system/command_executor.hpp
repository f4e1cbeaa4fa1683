#pragma once
// The one place where the core library starts outside programs and shell
// scripts. Every caller goes through `CommandExecutor`; `DefaultExecutor` is
// the POSIX implementation. The executor judges nothing: it starts the child,
// waits as the operation says and hands back what the child produced. A
// non-zero exit status is never an error here; only a child that cannot be
// started (or waited for) throws rux::IoError with the system's text, such as
// "No such file or directory (os error 2)".
//
// Arguments reach the child one by one, byte for byte: there is no shell, no
// splitting and no expansion, except in the script operations, which hand the
// script to "bash" "-c" unchanged (callers that put paths or user values into
// a script quote them for the shell themselves).
//
// Every program an executor starts ends when this process ends, however it
// ends (kill -9 included), and so does everything it started: it runs under
// a keeper, a forked process that gets a parent-death signal when this
// process ends and then kills the program and its descendants (it is their
// subreaper). The keeper is the child the caller sees (its pid, its wait):
// it hands on the signals this process sends it and ends as the program
// ends. Keepers are forked by one thread that lives as long as the process,
// since that signal comes when the forking thread ends: a caller's thread
// that ends while its program runs takes nothing with it. Only
// `DefaultExecutor::spawn_detached_with_dir` starts a program that outlives
// this process. A program that gains privileges (sudo) cannot be killed by
// the keeper.
//
// Thread-safe: an executor holds no data and may be used from any thread.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rux {

/// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;    ///< set when the child exited
  std::optional<int> signal;  ///< set when a signal ended it

  /// True only for exit code 0.
  bool success() const { return code && *code == 0; }
  /// "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

/// Everything a captured child produced. The bytes are not decoded.
struct ProcessOutput {
  ExitStatus status;
  std::string out;  ///< every byte written to standard output
  std::string err;  ///< every byte written to standard error
};

/// (name, value) pairs laid over the caller's environment for one child, in
/// order: a later pair replaces an earlier one of the same name.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// A started child that shares the caller's streams (the keeper of the
/// program, for all but a detached one). The owner must wait for it; a child neither waited for nor killed is waited for when the handle is
/// destroyed, so no child is left unreaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const { return pid_; }
  /// Blocks until the child ends (at once when it already did). Throws rux::IoError.
  ExitStatus wait();
  /// The status when the child has ended, without blocking. Throws rux::IoError.
  std::optional<ExitStatus> try_wait();
  /// Sends SIGKILL unless the child was already reaped (to the keeper: the
  /// program ends with it). Throws rux::IoError.
  void kill();

 private:
  pid_t pid_;
  std::optional<ExitStatus> status_;
};

/// The process runner. Captured operations give the child /dev/null as its
/// standard input and read its standard output and error (both at once, so a
/// child filling one pipe never stalls) to their end before waiting; inherited
/// ones let the child share the caller's three streams.
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;

  /// The program with the arguments; captured. A bare name (no "/") is looked
  /// up in PATH.
  virtual ProcessOutput execute(const std::string& program, const std::vector<std::string>& args) const = 0;
  /// As `execute`, the caller's environment extended by the pairs. A PATH among
  /// the pairs is the one the program is looked up in.
  virtual ProcessOutput execute_with_env(const std::string& program, const std::vector<std::string>& args,
                                         EnvPairs env) const = 0;
  /// As `execute`, started in the working folder.
  virtual ProcessOutput execute_with_dir(const std::string& program, const std::vector<std::string>& args,
                                         const std::filesystem::path& dir) const = 0;
  /// The program in the working folder, sharing the caller's streams; returns
  /// right after the start.
  virtual Child spawn_with_dir(const std::string& program, const std::vector<std::string>& args,
                               const std::filesystem::path& dir) const = 0;
  /// "bash" "-c" script; captured.
  virtual ProcessOutput run_script_from_string(const std::string& script) const = 0;
  /// "bash" "-c" script sharing the caller's streams; the exit status once it ends.
  virtual ExitStatus run_script_from_string_streaming(const std::string& script) const = 0;
  /// "bash" "-c" script in the working folder; captured.
  virtual ProcessOutput run_script_from_string_with_dir(const std::string& script,
                                                        const std::filesystem::path& dir) const = 0;
  /// "bash" "-c" script in the working folder, sharing the caller's streams.
  virtual ExitStatus run_script_from_string_streaming_with_dir(const std::string& script,
                                                               const std::filesystem::path& dir) const = 0;
};

/// The POSIX executor (fork and exec). Stateless; any number may exist.
class DefaultExecutor final : public CommandExecutor {
 public:
  ProcessOutput execute(const std::string& program, const std::vector<std::string>& args) const override;
  ProcessOutput execute_with_env(const std::string& program, const std::vector<std::string>& args,
                                 EnvPairs env) const override;
  ProcessOutput execute_with_dir(const std::string& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& dir) const override;
  Child spawn_with_dir(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& dir) const override;
  /// As `spawn_with_dir`, but the program does not end with this process:
  /// the programs the window starts for the user (a file manager, a
  /// terminal) go on after rux ends.
  Child spawn_detached_with_dir(const std::string& program, const std::vector<std::string>& args,
                                const std::filesystem::path& dir) const;
  ProcessOutput run_script_from_string(const std::string& script) const override;
  ExitStatus run_script_from_string_streaming(const std::string& script) const override;
  ProcessOutput run_script_from_string_with_dir(const std::string& script,
                                                const std::filesystem::path& dir) const override;
  ExitStatus run_script_from_string_streaming_with_dir(const std::string& script,
                                                       const std::filesystem::path& dir) const override;
};

/// The host's executor (a DefaultExecutor), owned by the caller.
std::unique_ptr<CommandExecutor> host_executor();

/// `execute` on the host's executor.
ProcessOutput execute_command(const std::string& program, const std::vector<std::string>& args);
/// `execute_with_env` on the host's executor.
ProcessOutput execute_command_direct_with_env(const std::string& program, const std::vector<std::string>& args,
                                              EnvPairs env);

// --- the process environment -------------------------------------------------
// Changes to the environment of the whole process (PATH, VIRTUAL_ENV,
// PIP_USER) go through these, under the process-wide lock that every child
// start also takes, so no child sees a half-written environment.

/// Sets the variable for the process and every child started afterwards.
void set_process_env(const std::string& name, const std::string& value);
/// Removes the variable from the process environment.
void unset_process_env(const std::string& name);
/// The variable's value, read under the same lock.
std::optional<std::string> get_process_env(const std::string& name);

}  // namespace rux
