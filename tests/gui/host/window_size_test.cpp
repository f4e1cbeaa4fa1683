#include "gui/host/window_size.hpp"

#include <gtest/gtest.h>

namespace webhost {
namespace {

TEST(FitToWorkArea, AWindowNeverOpensLargerThanTheWorkArea) {
  struct Case {
    const char* what;
    WindowSize wanted, area, expected;
  };
  const Case cases[] = {
      {"fits: the size asked for", {1200, 1000}, {1280, 1024}, {1200, 1000}},
      {"exactly the work area", {1200, 1000}, {1200, 1000}, {1200, 1000}},
      {"a 900-pixel screen less its panel", {1200, 1000}, {1600, 868}, {1200, 868}},
      {"narrower and lower", {1200, 1000}, {1024, 740}, {1024, 740}},
      {"no work area known", {1200, 1000}, {0, 0}, {1200, 1000}},
      {"only the height known", {1200, 1000}, {0, 700}, {1200, 700}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_to_work_area(c.wanted, c.area), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace webhost
