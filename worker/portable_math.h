// The elementary functions of F, built from +, -, * and / alone: the same
// bits on every IEEE-754 machine, unlike a C library's exp and pow, which
// pick their code by CPU features at start-up and differ in the last bit.
// Each result is evaluated in double-double to well below an ulp and
// rounded once, so it is the correctly rounded value except in hard cases
// too rare to meet (the exact value within about 2^-100 of a midpoint).
#ifndef TARQ_PORTABLE_MATH_H
#define TARQ_PORTABLE_MATH_H

namespace tarq {

// e^a: inf above the overflow bound, 0 below half the least subnormal,
// subnormal results rounded once as well, nan for nan.
double portable_exp(double a);

// u^3, overflowing to inf and underflowing to 0 as pow(u, 3) does.
double portable_cube(double u);

// 1.2^e with 1.2 the double nearest to it, as pow(1.2, e): 1 for e = 0,
// 0 for e = -inf, inf for e = +inf, nan for nan.
double portable_power_of_1_2(double e);

}  // namespace tarq

#endif
