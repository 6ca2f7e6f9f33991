// The target function F(x, y, z) = z - e^(-x^2) * 1.2^(10|y|^2 - |y|^3 - 26|y|),
// its exp and powers from portable_math.h: the same bits on every machine.
#ifndef TARQ_CALC_H
#define TARQ_CALC_H

namespace tarq {

// exp(-pow(x, 2)): the factor of F that depends on x alone.
double x_factor(double x);
// pow(1.2, 10*pow(|y|, 2) - pow(|y|, 3) - 26*|y|): the factor that depends on y alone.
double y_factor(double y);
// z - x_factor(x) * y_factor(y), in exactly that order of operations.
double calc(double x, double y, double z);

}  // namespace tarq

#endif
