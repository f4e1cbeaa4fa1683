#pragma once
// The parts of the program that the command handlers hand over to: the
// terminal installation wizard (install, wizard, fix) and the graphical mode
// (gui). Tests replace them with stand-ins; the base fails `gui` with
// "The window is not part of this build" (a build made without the window).

#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/settings/settings.hpp"

namespace rux::cli {

class Frontends {
 public:
  virtual ~Frontends() = default;

  /// Whether run_wizard can install anything in this build.
  virtual bool has_wizard() const { return true; }
  /// Runs the whole installation sequence from the settings, which it takes
  /// over. Throws rux::Error with the wizard's error text.
  virtual void run_wizard(Settings settings);

  /// Starts the graphical mode (absent settings: the built-in defaults) with
  /// the level of its log file; normally ends the process itself.
  virtual void run_gui(std::optional<Settings> settings, log::Level level, bool do_not_track);
};

/// The front ends of this build.
Frontends& default_frontends();

}  // namespace rux::cli
