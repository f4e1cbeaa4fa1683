#include "lib/base/version_utils.hpp"

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

TEST(Versions, MatchByMajorAndMinor) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  for (const auto& c : {Case{"1.2", "1.2.3", true}, Case{"5.1.2", "5.1.7", true}, Case{"1.2", "1.3", false},
                        Case{"1", "1", false}, Case{"+1.2", "1.2", true}, Case{"", "", false},
                        Case{"v5.1", "5.1", false}, Case{"5.1", "6.1", false}, Case{"01.2", "1.02", true},
                        Case{"-1.2", "-1.2", false}, Case{"1. 2", "1.2", false}, Case{"1.2-dev", "1.2", false},
                        Case{"1.2.x", "1.2", true}}) {
    EXPECT_EQ(versions_match(c.a, c.b), c.match) << c.a << " vs " << c.b;
  }
}

TEST(Versions, ParseMajorMinorRejectsOverflowAndSigns) {
  EXPECT_EQ(parse_version_major_minor("4294967295.0"), std::make_pair(4294967295u, 0u));
  EXPECT_EQ(parse_version_major_minor("4294967296.0"), std::nullopt);
  EXPECT_EQ(parse_version_major_minor("+.1"), std::nullopt);
  EXPECT_EQ(parse_version_major_minor("1..2"), std::nullopt);
  EXPECT_EQ(parse_version_major_minor("7.3.garbage"), std::make_pair(7u, 3u));
}

TEST(Versions, RemoveAfterSecondDot) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"5.4.1", "5.4"}, {"5.4.1-dev", "5.4"}, {"v5.4.1", "v5.4"}, {"5.4", "5.4"}, {"5", "5"}, {"", ""},
           {"5..1", "5."}}) {
    EXPECT_EQ(remove_after_second_dot(in), out) << in;
  }
}

class CmakeVersion : public ::testing::Test {
 protected:
  std::string write(const std::string& content) {
    test::write_file(dir_ / "tools" / "cmake" / "version.cmake", content);
    return dir_.path().string();
  }
  std::string error_of(const std::string& folder) {
    try {
      parse_cmake_version(folder);
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  }
  test::TempDir dir_;
};

TEST_F(CmakeVersion, ReadsMajorAndMinorLines) {
  auto folder = write("set(TARVIK_VERSION_MAJOR 5)\nset(TARVIK_VERSION_MINOR 4)\nset(TARVIK_VERSION_PATCH 1)\n");
  EXPECT_EQ(parse_cmake_version(folder), std::make_pair(std::string("5"), std::string("4")));
}

TEST_F(CmakeVersion, IndentedCrlfLaterLinesAndLeadingZeros) {
  auto folder = write("  set(TARVIK_VERSION_MAJOR 4)\r\n\tset(TARVIK_VERSION_MINOR 9)\r\nset(TARVIK_VERSION_MAJOR 007)\r\n"
                      "set(TARVIK_VERSION_MINOR)\r\n");
  EXPECT_EQ(parse_cmake_version(folder), std::make_pair(std::string("7"), std::string("9")));
}

TEST_F(CmakeVersion, Errors) {
  EXPECT_EQ(error_of(dir_.path().string()),
            "CMake version file not found at: " + (dir_ / "tools/cmake/version.cmake").string());
  EXPECT_EQ(error_of(write("set(TARVIK_VERSION_MAJOR 5)\n")), "Could not find both major and minor version numbers");
  EXPECT_EQ(error_of(write("set(TARVIK_VERSION_MAJOR 5)\nset(TARVIK_VERSION_MINOR 99999999999)\n")),
            "Could not find both major and minor version numbers");
  EXPECT_EQ(error_of(write("set(TARVIK_VERSION_MAJOR 5)\nset(TARVIK_VERSION_MINOR \xff)\n")).rfind(
                "Failed to read CMake version file: ", 0),
            0u);
  std::filesystem::remove(dir_ / "tools/cmake/version.cmake");
  std::filesystem::create_directories(dir_ / "tools/cmake/version.cmake");
  EXPECT_EQ(error_of(dir_.path().string()), "Failed to read CMake version file: Is a directory (os error 21)");
}

enum class Probe { Pip };

TEST(CheckResult, FromCommandOutput) {
  auto make = [](int code, std::string out, std::string err) {
    ProcessOutput output;
    output.status.code = code;
    output.out = std::move(out);
    output.err = std::move(err);
    return output;
  };
  auto ok = GenericCheckResult<Probe>::from_command_output(Probe::Pip, make(0, "  pip 23.2\n", "noise"));
  EXPECT_TRUE(ok.passed);
  EXPECT_EQ(ok.message, "pip 23.2");
  EXPECT_EQ(ok.check, Probe::Pip);

  auto only_err = GenericCheckResult<Probe>::from_command_output(Probe::Pip, make(1, "", " No module named pip \n"));
  EXPECT_FALSE(only_err.passed);
  EXPECT_EQ(only_err.message, "No module named pip");

  auto both = GenericCheckResult<Probe>::from_command_output(Probe::Pip, make(2, "out\n", "err\n"));
  EXPECT_EQ(both.message, "err\nout");

  auto only_out = GenericCheckResult<Probe>::from_command_output(Probe::Pip, make(2, "out \xff", ""));
  EXPECT_EQ(only_out.message, "out \xEF\xBF\xBD");

  ProcessOutput killed;
  killed.status.signal = 9;
  killed.out = "partial";
  auto signalled = GenericCheckResult<Probe>::from_command_output(Probe::Pip, killed);
  EXPECT_FALSE(signalled.passed);
  EXPECT_EQ(signalled.message, "partial");

  auto start = GenericCheckResult<Probe>::from_command_output(
      Probe::Pip, IoError("No such file or directory (os error 2)"));
  EXPECT_FALSE(start.passed);
  EXPECT_EQ(start.message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace rux
