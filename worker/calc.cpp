#include "calc.h"

#include <cmath>

namespace tarq {

double x_factor(double x) { return std::exp(-std::pow(x, 2)); }

double y_factor(double y) {
  double u = y > 0 ? y : -y;
  double t = 10 * std::pow(u, 2) - std::pow(u, 3);
  // 26*|y| is taken from y itself, as t - 26y or t + 26y.
  double e = y > 0 ? t - 26 * y : t + 26 * y;
  return std::pow(1.2, e);
}

double calc(double x, double y, double z) {
  double a = y_factor(y);
  double b = x_factor(x);
  return z - b * a;
}

}  // namespace tarq
