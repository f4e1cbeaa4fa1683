// rux: installs and manages local copies of the VESK-TARVIK framework.
//
// Start-up: the default settings (which need the home folder), the registry
// file created when missing, the command line parsed, the locale applied,
// then the dispatcher. The process ends through an exit that runs no
// clean-up; output is flushed first.

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "cli/cli_args.hpp"
#include "cli/dispatcher.hpp"
#include "cli/frontends.hpp"
#include "gui/run.hpp"
#include "lib/logging.hpp"
#include "lib/messages.hpp"
#include "lib/registry_records.hpp"
#include "lib/settings.hpp"

namespace {

constexpr std::string_view kTarget = "rux";

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  rux::log::flush();
  std::_Exit(status);
}

void set_locale(const std::optional<std::string>& locale) {
  if (locale) {
    rux::messages::set_current_locale(*locale);
    rux::log::info(kTarget, "Set locale to: {}", *locale);
  } else {
    rux::log::debug(kTarget, "No locale specified, defaulting to en");
  }
}

// The front ends of this program: the graphical mode is built in.
class ProgramFrontends final : public rux::cli::Frontends {
 public:
  explicit ProgramFrontends(rux::cli::Frontends& base) : base_(base) {}
  bool has_wizard() const override { return base_.has_wizard(); }
  void run_wizard(rux::Settings settings) override { base_.run_wizard(std::move(settings)); }
  void run_gui(std::optional<rux::Settings> settings, rux::log::Level level, bool do_not_track) override {
    rux::gui::run(std::move(settings), level, do_not_track);
  }

 private:
  rux::cli::Frontends& base_;
};

}  // namespace

int main(int argc, char** argv) {
  rux::Settings defaults;
  try {
    defaults = rux::Settings::defaults();
  } catch (const rux::Error& e) {
    std::fprintf(stderr, "Cannot determine the home folder, so no settings can be built: %s\n", e.what());
    finish(1);
  }
  try {
    initialize_vesk_ide_json(defaults);
    rux::log::debug(kTarget, "VESK-TARVIK JSON initialized successfully.");
  } catch (const rux::Error& e) {
    rux::log::warn(kTarget,
                   "Failed to initialize VESK-TARVIK JSON: {}. It is possible you will face issues with persistance "
                   "and IDE integration.",
                   e.what());
  }

  rux::cli::Cli cli = rux::cli::Cli::parse(argc, argv);
  set_locale(cli.locale);
  try {
    ProgramFrontends frontends(rux::cli::default_frontends());
    rux::cli::run_cli(std::move(cli), frontends);
  } catch (const rux::Error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error executing CLI: %s\n", e.what());
    finish(1);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error executing CLI: %s\n", e.what());
    finish(1);
  }
  finish(0);
}
