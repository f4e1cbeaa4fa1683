#include "support/rux_made.hpp"

#include <fmt/format.h>

#include "lib/fs/tree.hpp"
#include "lib/fs/user_dirs.hpp"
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

std::string unmade_reason(Unmade how, std::string_view locale) {
  const bool none = how == Unmade::no_mark;
  if (locale == "en") {
    return none ? "it carries no mark of rux's (no .rux-made in it)"
                : "its mark .rux-made does not belong to this folder: it was moved, copied or restored there, or "
                  "sealed under another key";
  }
  return none ? "其中没有 rux 的标记（没有 .rux-made）"
              : "其中的标记 .rux-made 不属于此文件夹：它是被移动、复制或恢复到这里的，或是用另一个密钥封记的";
}

const char* to_text(Unmade how) {
  switch (how) {
    case Unmade::no_mark: return "no mark";
    case Unmade::copied_mark: return "a mark copied from another folder";
    case Unmade::moved_folder: return "a marked folder moved here";
    case Unmade::other_key: return "a mark sealed under another key";
  }
  return "?";
}

void unmake(const fs::path& folder, files::Made kind, Unmade how) {
  const fs::path mark = folder / files::mark_name(kind);
  switch (how) {
    case Unmade::no_mark: fs::remove(mark); break;
    case Unmade::copied_mark: {
      const fs::path origin = folder.parent_path() / (folder.filename().string() + ".origin");
      fs::create_directories(origin / files::mark_name(kind).parent_path());
      files::mark_made(origin.parent_path(), origin, kind);
      fs::copy_file(origin / files::mark_name(kind), mark, fs::copy_options::overwrite_existing);
      fs::remove_all(origin);
      break;
    }
    case Unmade::moved_folder: {
      const fs::path origin = folder.parent_path() / (folder.filename().string() + ".origin");
      fs::copy(folder, origin, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      files::mark_made(origin.parent_path(), origin, kind);
      fs::remove_all(folder);
      fs::rename(origin, folder);
      break;
    }
    case Unmade::other_key: {
      const std::optional<fs::path> data = user_dirs::local_data();
      if (data) fs::remove(*data / "rux" / "mark-key");
      // A new key, made by marking a scratch folder.
      const fs::path scratch = folder.parent_path() / (folder.filename().string() + ".scratch");
      fs::create_directories(scratch);
      files::mark_made(scratch.parent_path(), scratch, files::Made::folder);
      fs::remove_all(scratch);
      break;
    }
  }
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
