// rux: installs and manages local copies of the VESK-TARVIK framework.
//
// The command line. The window is the program rux-gui beside this one:
// `rux gui` (and `rux` alone) replaces itself by it once the dispatcher has
// done its part, so no command here loads a graphical library.

#include <optional>
#include <utility>

#include "cli/dispatcher.hpp"
#include "cli/frontends.hpp"
#include "cli/program.hpp"
#include "cli/window_program.hpp"
#include "rux/build_config.hpp"

namespace {

class ProgramFrontends final : public rux::cli::Frontends {
 public:
  ProgramFrontends(rux::cli::Frontends& base, char** argv) : base_(base), argv_(argv) {}
  bool has_wizard() const override { return base_.has_wizard(); }
  void run_wizard(rux::Settings settings) override { base_.run_wizard(std::move(settings)); }
  // The window's program parses the same arguments into the same settings.
  void run_gui(std::optional<rux::Settings> settings, rux::log::Level level, bool do_not_track) override {
    if constexpr (!rux::build_config::window_built) {
      base_.run_gui(std::move(settings), level, do_not_track);
    } else {
      rux::cli::exec_window_program(rux::cli::window_program_path(), argv_);
    }
  }

 private:
  rux::cli::Frontends& base_;
  char** argv_;
};

}  // namespace

int main(int argc, char** argv) {
  rux::cli::Cli cli = rux::cli::start_up(argc, argv);
  rux::cli::run_and_finish([&] {
    ProgramFrontends frontends(rux::cli::default_frontends(), argv);
    rux::cli::run_cli(std::move(cli), frontends);
  });
}
