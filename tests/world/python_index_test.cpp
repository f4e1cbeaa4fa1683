// The fixture Python package index, seen by the real pip.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux::test {
namespace {

namespace fs = std::filesystem;

// No pip configuration, user site packages or proxy of the machine can steer the result.
// `--no-cache-dir` makes pip ask the index every time, which the check of the request log depends
// on.
ProcessResult pip_download(const HermeticHome& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "pip", "download", "--no-cache-dir",
                                   "--disable-pip-version-check", "--progress-bar", "off"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv,
                     {{"PIP_CONFIG_FILE", "/dev/null"}, {"PIP_NO_INPUT", "1"}, {"PYTHONNOUSERSITE", "1"},
                      {"no_proxy", "*"}, {"HOME", home.home().string()}},
                     std::nullopt, {}, 120);
}

// A set makes the comparison independent of the order in which the directory is read. A folder
// that does not exist throws.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class PythonIndex : public ::testing::TestWithParam<std::string> {
 protected:
  HermeticHome home;
  MakerWorld world{{.framework = true, .python_index = true}};
};

// Only tarvik-demo-tool is asked for, yet the expected set is every wheel of the manifest.
// Equality therefore shows that the dependency was resolved and that nothing else was fetched.
TEST_P(PythonIndex, PipDownloadsAPackageAndItsDependency) {
  const fs::path dest = home / "wheels";
  auto result = pip_download(home, {"--index-url", world.url(GetParam()), "--dest", dest.string(), "tarvik-demo-tool"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  std::set<std::string> expected;
  for (const auto& wheel : world.framework().at("wheels")) {
    expected.insert(wheel.at("file").get<std::string>());
    auto sum = run_process({"sha256sum", (dest / wheel.at("file").get<std::string>()).string()});
    EXPECT_EQ(sum.out.substr(0, 64), wheel.at("sha256").get<std::string>());
  }
  EXPECT_EQ(files_in(dest), expected);
  // The dependency's page must have been requested below the same index path that pip was given.
  EXPECT_FALSE(world.requests_to(GetParam() + "tarvik-demo-base/").empty());
}

INSTANTIATE_TEST_SUITE_P(IndexPaths, PythonIndex, ::testing::Values("/simple/", "/pypi/", "/pypi/simple/"),
                         [](const auto& p) {
                           // Slashes are not allowed in test names, so "/pypi/simple/" becomes
                           // "index_pypi_simple_".
                           std::string name = p.param;
                           for (auto& ch : name) {
                             if (ch == '/') ch = '_';
                           }
                           return "index" + name;
                         });

TEST(PythonIndexFiles, RequirementFileWithConstraintsFromTheWorld) {
  HermeticHome home;
  MakerWorld world({.framework = true, .python_index = true});
  write_file(home / "requirements.core.txt", "tarvik-demo-tool>=1.0\n");
  const fs::path dest = home / "wheels";
  // The requirement file names the tool alone, and the constraints file, fetched over HTTP, can
  // limit versions but does not add packages.
  auto result = pip_download(home, {"--index-url", world.url("/pypi/"), "--dest", dest.string(), "-r",
                                    (home / "requirements.core.txt").string(), "-c",
                                    world.url("/dl/vesk-tarvik/vesktarvik.constraints.v5.4.txt")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // The two files are the tool and its dependency.
  EXPECT_EQ(files_in(dest).size(), 2u);

  // A project the index does not hold.
  auto missing = pip_download(home, {"--index-url", world.url("/simple/"), "--dest", dest.string(), "no-such-project"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("No matching distribution"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace rux::test
