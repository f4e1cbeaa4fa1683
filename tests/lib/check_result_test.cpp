/*
 * Feeds hand-made process outputs and one start error to from_command_output and checks the pass
 * flag and the message derived from them. A zero exit passes with trimmed standard output as its
 * message. A non-zero code, a signal or a start error fails, and the message comes from whatever
 * text there is.
 */
#include "lib/system/check_result.hpp"

#include <string>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"

namespace rux {
namespace {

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

  // On failure both streams are kept, standard error first, each trimmed and joined by a newline.
  auto both = GenericCheckResult<Probe>::from_command_output(Probe::Pip, make(2, "out\n", "err\n"));
  EXPECT_EQ(both.message, "err\nout");

  // A lone 0xFF is not valid UTF-8, so the message carries U+FFFD (EF BF BD) in its place.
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
