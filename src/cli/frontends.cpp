#include "cli/frontends.hpp"

namespace rux::cli {

void Frontends::run_wizard(Settings /*settings*/) {
  throw Error("The installation wizard is not available in this build");
}

void Frontends::run_gui(std::optional<Settings> /*settings*/, log::Level /*level*/, bool /*do_not_track*/) {
  throw Error("The graphical mode is not available in this build");
}

Frontends& default_frontends() {
  static Frontends frontends;
  return frontends;
}

}  // namespace rux::cli
