/*
 * Checks how the major and minor version are read as strings from tools/cmake/version.cmake below
 * a given folder. Tests write that file with write(), which returns the folder to pass on, and
 * compare failures as text through error_of().
 */
#include "lib/framework/tarvik_directory.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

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
  // A later line replaces an earlier one, so 007 wins over 4 and comes out as "7". The last line
  // has no value and does not clear the 9.
  auto folder = write("  set(TARVIK_VERSION_MAJOR 4)\r\n\tset(TARVIK_VERSION_MINOR 9)\r\nset(TARVIK_VERSION_MAJOR 007)\r\n"
                      "set(TARVIK_VERSION_MINOR)\r\n");
  EXPECT_EQ(parse_cmake_version(folder), std::make_pair(std::string("7"), std::string("9")));
}

TEST_F(CmakeVersion, Errors) {
  EXPECT_EQ(error_of(dir_.path().string()),
            "CMake version file not found at: " + (dir_ / "tools/cmake/version.cmake").string());
  EXPECT_EQ(error_of(write("set(TARVIK_VERSION_MAJOR 5)\n")), "Could not find both major and minor version numbers");
  // The minor number does not fit in 32 bits, and the line then counts as absent.
  EXPECT_EQ(error_of(write("set(TARVIK_VERSION_MAJOR 5)\nset(TARVIK_VERSION_MINOR 99999999999)\n")),
            "Could not find both major and minor version numbers");
  // rfind with position 0 is a prefix test. The byte ff never occurs in valid UTF-8.
  EXPECT_EQ(error_of(write("set(TARVIK_VERSION_MAJOR 5)\nset(TARVIK_VERSION_MINOR \xff)\n")).rfind(
                "Failed to read CMake version file: ", 0),
            0u);
  std::filesystem::remove(dir_ / "tools/cmake/version.cmake");
  // A folder in the file's place exists, so the failure comes from reading, not from the not-found
  // check.
  std::filesystem::create_directories(dir_ / "tools/cmake/version.cmake");
  EXPECT_EQ(error_of(dir_.path().string()), "Failed to read CMake version file: Is a directory (os error 21)");
}

}  // namespace
}  // namespace rux
