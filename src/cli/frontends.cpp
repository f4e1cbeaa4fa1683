/*
 * Supplies the base front ends: the wizard call forwards its settings, the graphical call throws,
 * and default callers share one static instance.
 */
#include "cli/frontends.hpp"

#include "cli/wizard/wizard.hpp"

namespace rux::cli {

void Frontends::run_wizard(Settings settings) { wizard::run_wizzard_run(std::move(settings)); }

void Frontends::run_gui(std::optional<Settings> /*settings*/, log::Level /*level*/, bool /*do_not_track*/) {
  throw Error("The window is not part of this build");
}

Frontends& default_frontends() {
  static Frontends frontends;
  return frontends;
}

}  // namespace rux::cli
