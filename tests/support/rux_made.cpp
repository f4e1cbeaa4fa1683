#include "support/rux_made.hpp"

#include <fmt/format.h>

#include "lib/fs/tree.hpp"
#include "support/test_env.hpp"

namespace rux::test {
namespace fs = std::filesystem;

void mark_checkout(const fs::path& checkout) {
  fs::create_directories(checkout / ".git");
  files::mark_made(checkout.parent_path(), checkout, files::Made::checkout);
}

void mark_made_folder(const fs::path& folder) {
  fs::create_directories(folder);
  files::mark_made(folder.parent_path(), folder, files::Made::folder);
}

std::string rux_script_text(std::string_view body, bool fish) {
  std::string text{body};
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (fish) {
    return fmt::format(
        "# The environment pairs of this installation, one \"NAME:value\" list element each\n"
        "# --- Capture absolute rux path early (before PATH changes) ---\n"
        "set -g _RUX_BIN (command -v rux 2>/dev/null; or true)\n"
        "{}"
        "# Sync selection with rux_tarvik.json for IDEs (silent on failure)\n"
        "if false\n"
        "    \"$_RUX_BIN\" select \"$_TARVIK_NAME\" >/dev/null 2>&1; and echo \"rux select $_TARVIK_NAME\"\n"
        "end\n",
        text);
  }
  return fmt::format(
      "#!/bin/sh\n"
      "# --- Capture absolute rux path early (before PATH changes) ---\n"
      "_RUX_BIN=\"$(command -v rux 2>/dev/null || true)\"\n"
      "{}"
      "# Sync selection with rux_tarvik.json for IDEs (silent on failure)\n"
      "if false; then\n"
      "    if \"$_RUX_BIN\" select \"$_TARVIK_NAME\" >/dev/null 2>&1; then\n"
      "        :\n"
      "    fi\n"
      "fi\n",
      text);
}

void write_rux_script(const fs::path& path, std::string_view body, bool fish) {
  write_executable(path, rux_script_text(body, fish));
}

}  // namespace rux::test
