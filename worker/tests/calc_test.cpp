/*
 * Pins calc to known values near and far from the origin, then checks its symmetry and bounds over
 * a grid of x and y.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "calc.h"

namespace {

using tarq::calc;

TEST(Calc, KnownValues) {
  EXPECT_EQ(calc(0, 0, 1), 0.0);
  EXPECT_EQ(calc(0, 0, 0), -1.0);
  EXPECT_EQ(calc(0, -0.0, 1), 0.0);
  EXPECT_NEAR(calc(2, 0, 0), -0.0183156, 1e-7);
  EXPECT_NEAR(calc(0.5, -1.5, 0.25), 0.2292174, 1e-7);
  EXPECT_NEAR(calc(1, 2, 3), 2.9904042, 1e-7);
  // Far from the origin the height underflows and F is z exactly.
  EXPECT_EQ(calc(30, 0, 0.5), 0.5);
  EXPECT_EQ(calc(0, 25, 0.5), 0.5);
}

TEST(Calc, IsEvenInXAndYAndBracketsTheSheet) {
  for (double x = -3; x <= 3; x += 0.37)
    for (double y = -6; y <= 6; y += 0.41) {
      double z = 0.3;
      EXPECT_EQ(calc(-x, y, z), calc(x, y, z));
      EXPECT_EQ(calc(x, -y, z), calc(x, y, z));
      // F is z minus the height, so these two bounds put the height between 0 and 1.
      EXPECT_LE(calc(x, y, 0), 0.0);
      EXPECT_GE(calc(x, y, 1), 0.0);
    }
}

}  // namespace
