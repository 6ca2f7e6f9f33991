#include "calc.h"

#include "portable_math.h"

namespace tarq {

// u * u is pow(u, 2): one IEEE product, correctly rounded everywhere.
double x_factor(double x) { return portable_exp(-(x * x)); }

double y_factor(double y) {
  double u = y > 0 ? y : -y;
  double t = 10 * (u * u) - portable_cube(u);
  // 26*|y| is taken from y itself, as t - 26y or t + 26y.
  double e = y > 0 ? t - 26 * y : t + 26 * y;
  return portable_power_of_1_2(e);
}

double calc(double x, double y, double z) {
  double a = y_factor(y);
  double b = x_factor(x);
  return z - b * a;
}

}  // namespace tarq
