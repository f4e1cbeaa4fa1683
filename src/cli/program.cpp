/*
 * Wraps a run of the program between one fixed start and one way out. start_up builds the default
 * settings, uses them for the JSON set-up and then parses the arguments, whose locale it applies.
 * run_and_finish calls the given body and turns its return or a caught exception into an exit
 * status. The exits made here go through finish.
 */
#include "cli/program.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "cli/cli_logging.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/settings/settings.hpp"

namespace rux::cli {
namespace {

constexpr std::string_view kProgramLog = "rux";

void set_locale(const std::optional<std::string>& locale) {
  if (locale) {
    messages::set_current_locale(*locale);
    log::info(kProgramLog, "Set locale to: {}", *locale);
  } else {
    log::debug(kProgramLog, "No locale specified, defaulting to en");
  }
}

}  // namespace

void finish(int status) {
  interrupt::hold_if_interrupted();
  // std::_Exit runs no atexit handlers and need not flush stdio, so buffered text would be lost
  // without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  log::flush();
  std::_Exit(status);
}

Cli start_up(int argc, char** argv) {
  Settings defaults;
  try {
    defaults = Settings::defaults();
  } catch (const Error& e) {
    std::fprintf(stderr, "Cannot determine the home folder, so no settings can be built: %s\n", e.what());
    // finish does not return, so the code below can rely on defaults being set.
    finish(1);
  }
  try {
    initialize_vesk_ide_json(defaults);
    log::debug(kProgramLog, "VESK-TARVIK JSON initialized successfully.");
  } catch (const Error& e) {
    log::warn(kProgramLog,
              "Failed to initialize VESK-TARVIK JSON: {}. It is possible you will face issues with persistance "
              "and IDE integration.",
              e.what());
  }

  Cli cli = Cli::parse(argc, argv);
  set_locale(cli.locale);
  return cli;
}

void run_and_finish(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // A failure that an interruption caused is not the run's to report.
    interrupt::hold_if_interrupted();
    // Earlier output goes first, so it stands before the error when both streams share a terminal.
    std::fflush(stdout);
    // The text may carry a path or a reply from outside, from any layer
    // below: a terminal gets its control characters escaped.
    const std::string text = ::isatty(STDERR_FILENO) == 1 ? shown_lines(e.what()) : std::string(e.what());
    std::fprintf(stderr, "Error executing CLI: %s\n", text.c_str());
    finish(1);
  }
  finish(0);
}

}  // namespace rux::cli
