// calc with the C library's exp and pow, as the worker computed it before it
// had its own: the comparison for the tests and the benchmark, never part
// of tarq-cli.
#include <cmath>

#include "calc.h"

namespace tarq {

double x_factor(double x) { return std::exp(-std::pow(x, 2)); }

double y_factor(double y) {
  double u = y > 0 ? y : -y;
  double t = 10 * std::pow(u, 2) - std::pow(u, 3);
  double e = y > 0 ? t - 26 * y : t + 26 * y;
  return std::pow(1.2, e);
}

double calc(double x, double y, double z) { return z - x_factor(x) * y_factor(y); }

}  // namespace tarq
