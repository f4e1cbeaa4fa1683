/*
 * Wraps the default executor: calls that return a ProcessOutput or a Child go straight through to
 * it. The two streaming calls run the script with its output captured instead, then pass_on splits
 * that output into lines and sends each to the log and the window. Nothing appears until the
 * script has ended, and the caller gets only the exit status.
 */
#include "gui/log_executor.hpp"

#include <string_view>

#include "gui/events.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/debug_form.hpp"

namespace rux::gui {

namespace {

constexpr std::string_view kExecutorLog = "rux::gui::programs";

/// Each line of `text` without its line break; an unfinished last line too.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // "a\r\n\nb" yields "a", an empty line and "b", while "a\n" yields just "a", since nothing is
  // left after the break. The views point into `text` and are good only as long as it is.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    // With no line break left, end + 1 would wrap to 0, remove nothing and repeat the last line
    // for ever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

ProcessOutput LogExecutor::execute(const std::string& program, const std::vector<std::string>& args) const {
  return executor_.execute(program, args);
}

ProcessOutput LogExecutor::execute_with_env(const std::string& program, const std::vector<std::string>& args,
                                            EnvPairs env) const {
  return executor_.execute_with_env(program, args, std::move(env));
}

ProcessOutput LogExecutor::execute_with_dir(const std::string& program, const std::vector<std::string>& args,
                                            const std::filesystem::path& dir) const {
  return executor_.execute_with_dir(program, args, dir);
}

Child LogExecutor::spawn_with_dir(const std::string& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& dir) const {
  return executor_.spawn_with_dir(program, args, dir);
}

ProcessOutput LogExecutor::run_script_from_string(const std::string& script) const {
  return executor_.run_script_from_string(script);
}

ExitStatus LogExecutor::run_script_from_string_streaming(const std::string& script) const {
  return pass_on(executor_.run_script_from_string(script));
}

ProcessOutput LogExecutor::run_script_from_string_with_dir(const std::string& script,
                                                           const std::filesystem::path& dir) const {
  return executor_.run_script_from_string_with_dir(script, dir);
}

ExitStatus LogExecutor::run_script_from_string_streaming_with_dir(const std::string& script,
                                                                  const std::filesystem::path& dir) const {
  return pass_on(executor_.run_script_from_string_with_dir(script, dir));
}

// Standard output is passed on whole before standard error, so the order in which the script mixed
// the two is not kept.
ExitStatus LogExecutor::pass_on(const ProcessOutput& output) const {
  // Addresses in the output may carry passwords; neither the log nor the
  // window shows them.
  for_each_line(utf8_lossy(output.out), [&](std::string_view line) {
    const std::string shown = log::redact_url_passwords(line);
    // The line goes in as an argument, so braces in it are not read as part of the format.
    log::info(kExecutorLog, "{}", shown);
    emit_log_message(app_, MessageLevel::Info, shown);
  });
  for_each_line(utf8_lossy(output.err), [&](std::string_view line) {
    const std::string shown = log::redact_url_passwords(line);
    log::warn(kExecutorLog, "{}", shown);
    emit_log_message(app_, MessageLevel::Warning, shown);
  });
  return output.status;
}

}  // namespace rux::gui
