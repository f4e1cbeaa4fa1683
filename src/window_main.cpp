// rux-gui: the window of rux, a program of its own so that the command line
// loads no graphical library. `rux gui` (and `rux` alone) starts it with its
// own arguments after printing "Running GUI..."; it builds the same settings
// from them and runs the graphical mode.

#include <utility>
#include <variant>

#include "cli/commands.hpp"
#include "cli/frontends.hpp"
#include "cli/program.hpp"
#include "gui/run.hpp"
#include "lib/base/error.hpp"

namespace {

class WindowFrontends final : public rux::cli::Frontends {
 public:
  void run_gui(std::optional<rux::Settings> settings, rux::log::Level level, bool do_not_track) override {
    rux::gui::run(std::move(settings), level, do_not_track);
  }
};

}  // namespace

int main(int argc, char** argv) {
  rux::cli::Cli cli = rux::cli::start_up(argc, argv);
  rux::cli::run_and_finish([&] {
    rux::cli::InstallArgs args;
    if (cli.command) {
      const auto* gui = std::get_if<rux::cli::Commands::Gui>(&cli.command->value);
      if (gui == nullptr) throw rux::Error("rux-gui only opens the window; the other commands are rux's");
      args = gui->args;
    }
    WindowFrontends frontends;
    rux::cli::commands::gui(args, cli.verbose, cli.do_not_track, frontends);
  });
}
