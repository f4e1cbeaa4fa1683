/*
 * Turns a parsed command line into one handler call. The command is settled first, then the shared
 * preamble runs, and std::visit picks the handler by the alternative held. Logging is set up
 * before the elevated-rights check because that check already writes to the log. The gui path
 * skips both steps and prints a notice instead. Errors thrown by a handler pass through to the
 * caller unchanged.
 */
#include "cli/dispatcher.hpp"

#include <unistd.h>

#include "cli/cli_logging.hpp"
#include "cli/commands.hpp"
#include "cli/usage_events.hpp"
#include "lib/system/elevation.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"

namespace rux::cli {
namespace {

constexpr std::string_view kDispatcherLog = "rux::cli";

}  // namespace

void run_cli(Cli cli, Frontends& frontends) {
  Commands command = cli.command ? *cli.command : Commands{Commands::Gui{InstallArgs{}}};
  // Tested after the default is filled in, so a missing subcommand skips the logging set-up just
  // like an explicit gui.
  const bool is_gui = std::holds_alternative<Commands::Gui>(command.value);
  // The completion script is the whole of standard output (`rux completions
  // bash > file`): notices and console log lines go to standard error.
  const bool output_is_data = std::holds_alternative<Commands::Completions>(command.value);

  if (is_gui) {
    commands::print_notice_line(messages::lookup_message("gui.running"));
  } else {
    try {
      setup_cli(cli.verbose, cli.log_file, output_is_data ? STDERR_FILENO : STDOUT_FILENO);
    } catch (const Error& e) {
      // The cause goes both into the looked-up message and into the ContextError itself, so it can
      // still be read separately from the text.
      throw ContextError(messages::lookup_message("logging.setup_failed", {{"error", e.what()}}), e.what());
    }
    if (is_running_elevated()) {
      log::warn(kDispatcherLog, "{}", messages::lookup_message("cli.running_as_elevated_log"));
      const std::string notice = messages::lookup_message("cli.running_as_elevated_posix");
      if (output_is_data) {
        commands::print_error_line(notice);
      } else {
        commands::print_line(notice);
      }
    }
  }

  // Comes before the handler runs, so the event marks a start and is tracked even when the command
  // later fails.
  if (!cli.do_not_track) {
    helpers::track_cli_event("CLI started", nlohmann::json{{"command", debug_form(command)}});
  }

  // There is one overload per command and no catch-all, so an alternative added to the variant
  // without a handler here stops the build at std::visit.
  struct Visitor {
    Cli& cli;
    Frontends& frontends;
    void operator()(const Commands::Install& c) const { commands::install(c.args, cli.do_not_track, frontends); }
    void operator()(const Commands::List&) const { commands::list(); }
    void operator()(const Commands::Select& c) const { commands::select(c.version); }
    void operator()(const Commands::Discover&) const { commands::discover(); }
    void operator()(const Commands::Remove& c) const { commands::remove(c.version); }
    void operator()(const Commands::Rename& c) const { commands::rename(c.version, c.new_name); }
    void operator()(const Commands::Run& c) const { commands::run(c.command, c.tarvik); }
    void operator()(const Commands::Import& c) const { commands::import(c.path); }
    void operator()(const Commands::Purge&) const { commands::purge(); }
    void operator()(const Commands::Wizard& c) const { commands::wizard(c.args, cli.do_not_track, frontends); }
    void operator()(const Commands::Gui& c) const {
      commands::gui(c.args, cli.verbose, cli.do_not_track, frontends);
    }
    void operator()(const Commands::Fix& c) const { commands::fix(c.path, frontends, c.skip_prerequisites_check); }
    void operator()(const Commands::InstallDrivers&) const { commands::install_drivers(); }
    void operator()(const Commands::Completions& c) const { commands::completions(c.shell); }
  };
  std::visit(Visitor{cli, frontends}, command.value);
}

}  // namespace rux::cli
