#pragma once
// The command executor of the window's installations: the programs run after
// an installation (the component sync inside the activation script, with the
// script's own echoes) have no terminal to share, so what they write goes to
// the log file (target "rux::gui::programs") and to the window's log panel as
// "log-message" lines (info for standard output, warning for standard error),
// once the program has ended. Everything else is the default executor's.

#include "gui/app_handle.hpp"
#include "lib/system/command_executor.hpp"

namespace rux::gui {

class LogExecutor final : public CommandExecutor {
 public:
  explicit LogExecutor(AppHandle app) : app_(std::move(app)) {}

  ProcessOutput execute(const std::string& program, const std::vector<std::string>& args) const override;
  ProcessOutput execute_with_env(const std::string& program, const std::vector<std::string>& args,
                                 EnvPairs env) const override;
  ProcessOutput execute_with_dir(const std::string& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& dir) const override;
  /// Started with the default executor (its streams are the process's).
  Child spawn_with_dir(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& dir) const override;
  ProcessOutput run_script_from_string(const std::string& script) const override;
  /// Captured, then every line passed to the log and the window.
  ExitStatus run_script_from_string_streaming(const std::string& script) const override;
  ProcessOutput run_script_from_string_with_dir(const std::string& script,
                                                const std::filesystem::path& dir) const override;
  /// Captured, then every line passed to the log and the window.
  ExitStatus run_script_from_string_streaming_with_dir(const std::string& script,
                                                       const std::filesystem::path& dir) const override;

 private:
  ExitStatus pass_on(const ProcessOutput& output) const;

  AppHandle app_;
  DefaultExecutor executor_;
};

}  // namespace rux::gui
