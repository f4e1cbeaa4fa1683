#include "support/download_folder_cases.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux::test {

namespace fs = std::filesystem;

namespace {

bool served(const nlohmann::json& entry) {
  const std::string name = entry.at("tool");
  return name == "vesk-rom-elfs" || (name == "vesk-elf-gcc" && entry.at("version") == "13.2.0");
}

void write_with_mode(const fs::path& path, const std::string& bytes, fs::perms mode) {
  write_file(path, bytes);
  fs::permissions(path, mode);
}

void snapshot_into(const fs::path& path, std::vector<std::string>& lines) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    lines.push_back(path.string() + ": missing");
    return;
  }
  const unsigned mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    lines.push_back(fmt::format("{}: link -> {}", path.string(), fs::read_symlink(path).string()));
  } else if (S_ISREG(st.st_mode)) {
    lines.push_back(fmt::format("{}: file {:04o} {}", path.string(), mode, read_file(path)));
  } else if (S_ISDIR(st.st_mode)) {
    lines.push_back(fmt::format("{}: folder {:04o}", path.string(), mode));
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(path)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) snapshot_into(entry, lines);
  } else {
    lines.push_back(fmt::format("{}: other {:04o}", path.string(), mode));
  }
}

}  // namespace

tarvik_tools::ToolsFile served_tools(const MakerWorld& world) {
  tarvik_tools::ToolsFile tools;
  tools.version = 2;
  for (const auto& entry : world.framework().at("tools")) {
    if (!served(entry)) continue;
    const std::string name = entry.at("tool");
    tarvik_tools::Tool tool;
    tool.name = name;
    tool.install = "always";
    tool.export_paths = {{}};
    tarvik_tools::Version version;
    version.name = entry.at("version");
    version.status = "recommended";
    tarvik_tools::Download download;
    download.url = world.url(entry.at("path").get<std::string>());
    download.sha256 = entry.at("sha256");
    download.size = entry.at("size");
    version.downloads["any"] = download;
    download.url = world.url("/releases/" + name + "-" + version.name + "-win64.zip");
    version.downloads["win64"] = download;
    tool.versions.push_back(version);
    tools.tools.push_back(tool);
  }
  return tools;
}

std::vector<std::string> served_archive_names(const MakerWorld& world) {
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& entry : world.framework().at("tools")) {
    if (served(entry)) named.emplace_back(entry.at("tool"), entry.at("file"));
  }
  std::sort(named.begin(), named.end());
  std::vector<std::string> names;
  for (const auto& [tool, file] : named) names.push_back(file);
  return names;
}

std::vector<std::string> tree_snapshot(const std::vector<fs::path>& paths) {
  std::vector<std::string> lines;
  for (const auto& path : paths) snapshot_into(path, lines);
  return lines;
}

std::vector<std::string> tree_snapshot_without(const fs::path& root, const std::vector<fs::path>& left_out) {
  std::vector<std::string> lines = tree_snapshot({root});
  std::erase_if(lines, [&](const std::string& line) {
    return std::any_of(left_out.begin(), left_out.end(), [&](const fs::path& out) {
      const std::string prefix = out.string();
      return line.rfind(prefix, 0) == 0 && line.size() > prefix.size() &&
             (line[prefix.size()] == ':' || line[prefix.size()] == '/');
    });
  });
  return lines;
}

std::vector<DownloadFolderCase> download_folder_cases() {
  return {
      {"rux's own ~/.ombrix/dist",
       [](const fs::path& home) {
         return UserLayout{home / ".ombrix/dist", {}};
       },
       true},
      {"~/.ombrix/dist a link to a folder of the user's",
       [](const fs::path& home) {
         const fs::path mine = home / "mine";
         write_with_mode(mine / "notes.txt", "the user's notes\n", fs::perms(0600));
         write_file(mine / "inner/deep.txt", "deep\n");
         fs::create_directories(home / ".ombrix");
         fs::create_symlink(mine, home / ".ombrix/dist");
         return UserLayout{home / ".ombrix/dist", {mine, home / ".ombrix/dist"}};
       },
       false},
      {"~/Downloads",
       [](const fs::path& home) {
         write_file(home / "Downloads/paper.pdf", "%PDF the user's paper\n");
         write_with_mode(home / "Downloads/sub/photo.jpg", "jpeg", fs::perms(0640));
         return UserLayout{home / "Downloads", {home / "Downloads"}};
       },
       false},
      {"~/.ssh",
       [](const fs::path& home) {
         write_with_mode(home / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n", fs::perms(0600));
         write_file(home / ".ssh/config", "Host *\n");
         fs::permissions(home / ".ssh", fs::perms(0700));
         return UserLayout{home / ".ssh", {home / ".ssh"}};
       },
       false},
      {"another installation's folder",
       [](const fs::path& home) {
         const fs::path other = home / "other/v5.3";
         write_file(other / "vesk-tarvik/README.md", "the other installation\n");
         write_file(other / "vesk-tarvik/.git/HEAD", "ref: refs/heads/master\n");
         nlohmann::json record{{"activationScript", (home / "other/activate_tarvik_v5.3.sh").string()},
                               {"id", "other-id"},
                               {"tarvikToolsPath", (home / "other/tools").string()},
                               {"name", "v5.3"},
                               {"path", (other / "vesk-tarvik").string()},
                               {"python", (home / "other/tools/python/v5.3/venv/bin/python").string()}};
         write_file(home / ".ombrix/tools/rux_tarvik.json",
                    nlohmann::json{{"gitPath", ""},
                                   {"tarvikInstalled", nlohmann::json::array({record})},
                                   {"tarvikSelectedId", "other-id"},
                                   {"version", "1.0"}}
                        .dump(2));
         return UserLayout{other, {other}};
       },
       false},
      {"~/.ombrix/tools/python",
       [](const fs::path& home) {
         const fs::path env = home / ".ombrix/tools/python/v5.3/venv";
         write_with_mode(env / "bin/python", "#!/bin/sh\n", fs::perms(0755));
         write_file(env / "pyvenv.cfg", "home = /usr/bin\n");
         return UserLayout{home / ".ombrix/tools/python", {home / ".ombrix/tools/python/v5.3"}};
       },
       false},
      {"the log folder",
       [](const fs::path& home) {
         const fs::path logs = home / ".local/share/rux/logs";
         write_file(logs / "rux.log.1", "an earlier run's log\n");
         return UserLayout{logs, {logs / "rux.log.1"}};
       },
       false},
      {"dist inside the user's own checkout",
       [](const fs::path& home) {
         const fs::path checkout = home / "src/my-firmware";
         write_file(checkout / ".git/HEAD", "ref: refs/heads/master\n");
         write_file(checkout / "src/main.c", "int main(void) { return 0; }\n");
         write_with_mode(checkout / "dist/firmware.bin", "built by the user", fs::perms(0644));
         return UserLayout{checkout / "dist", {checkout}};
       },
       false},
      {"the home folder",
       [](const fs::path& home) {
         write_with_mode(home / "notes.txt", "the user's notes\n", fs::perms(0600));
         write_file(home / "Documents/letter.txt", "a letter\n");
         return UserLayout{home, {home / "notes.txt", home / "Documents"}};
       },
       false},
      {"a new folder inside ~/Downloads",
       [](const fs::path& home) {
         write_file(home / "Downloads/paper.pdf", "%PDF the user's paper\n");
         return UserLayout{home / "Downloads/rux-tools", {home / "Downloads/paper.pdf"}};
       },
       true},
  };
}

}  // namespace rux::test
