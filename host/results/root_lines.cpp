#include "results/root_lines.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace tarq {

// "%g %g %g" as the worker writes it is read by from_chars; anything else
// is decided by the rule the host has always applied, which is slower.
// Both round to the nearest double, so they agree on every value.
bool parse_root_line(const char* begin, const char* end, Point& p) {
  double v[3];
  const char* at = begin;
  bool plain = true;
  for (int i = 0; i < 3 && plain; ++i) {
    std::from_chars_result r = std::from_chars(at, end, v[i]);
    plain = r.ec == std::errc() && std::isfinite(v[i]) && (i == 2 ? r.ptr == end : r.ptr < end && *r.ptr == ' ');
    if (plain && i < 2) at = r.ptr + 1;
  }
  if (!plain) {
    std::string line(begin, end);
    char rest;
    if (std::sscanf(line.c_str(), "%lf %lf %lf %c", &v[0], &v[1], &v[2], &rest) != 3 || !std::isfinite(v[0]) ||
        !std::isfinite(v[1]) || !std::isfinite(v[2]))
      return false;
  }
  p = Point{v[0], v[1], v[2]};
  return true;
}

}  // namespace tarq
