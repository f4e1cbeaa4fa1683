/*
 * Gathers a checkout, config, tools, wheels and constraints in a `stage` folder under `work`,
 * packs that folder into one zstd-compressed tar and removes it again. The steps share nothing but
 * the stage, so whatever belongs in the archive has to be there before the tar step. A command
 * that run_ok sees fail ends the work with an exception, and the stage then stays behind.
 */
#include "support/offline_archive.hpp"

#include <map>

#include <gtest/gtest.h>

#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux::test {

namespace fs = std::filesystem;

namespace {
void run_ok(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  auto r = run_process(argv, env, std::nullopt, {}, 120);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.out + r.err);
}
}  // namespace

fs::path make_offline_archive(const fs::path& work, const fs::path& gitconfig, const std::string& config_toml) {
  const fs::path fixture = MakerWorld::framework_fixture();
  const fs::path stage = work / "stage";
  const fs::path checkout = stage / "v5.4/vesk-tarvik";
  std::map<std::string, std::string> git_env{{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", gitconfig.string()}};
  run_ok({"git", "clone", "-q", "--branch", "v5.4", "file://" + (fixture / "git/ombrix/vesk-tarvik.git").string(),
          checkout.string()},
         git_env);
  // git refuses the file transport for submodules by default, so this one call allows it.
  run_ok({"git", "-C", checkout.string(), "-c", "protocol.file.allow=always", "submodule", "--quiet", "update",
          "--init", "--recursive"},
         git_env);
  write_file(stage / "config.toml", config_toml);
  for (const auto& entry : fs::recursive_directory_iterator(fixture / "www/ombrix/tarvik-tools/releases/download")) {
    if (entry.is_regular_file()) {
      fs::create_directories(stage / "dist");
      // Only the file name is kept, which flattens the tree: "a/x.tar.gz" lands as
      // "dist/x.tar.gz", and a later file of the same name replaces it.
      fs::copy_file(entry.path(), stage / "dist" / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
  }
  write_file(stage / "components/registry/component.yml", "name: demo\n");
  auto version = run_process({"python3", "-c", "import sys; print(f'{sys.version_info[0]}{sys.version_info[1]}')"});
  // Python 3.11 prints "311" and a newline; without the newline the folder becomes "wheels_py311".
  std::string py = version.out.substr(0, version.out.find('\n'));
  fs::copy(MakerWorld::wheels_fixture() / "packages", stage / ("wheels_py" + py), fs::copy_options::recursive);
  fs::copy_file(fixture / "www/dl/vesk-tarvik/vesktarvik.constraints.v5.4.txt",
                stage / "vesktarvik.constraints.v5.4.txt");
  const fs::path archive = work / "offline.tar.zst";
  run_ok({"sh", "-c", "tar -C '" + stage.string() + "' -cf - . | zstd -q -f -o '" + archive.string() + "'"});
  fs::remove_all(stage);
  return archive;
}

}  // namespace rux::test
