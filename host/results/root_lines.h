// Root lines as the host has always read them: three finite numbers and
// nothing else, blanks around them allowed.
#ifndef TARQ_ROOT_LINES_H
#define TARQ_ROOT_LINES_H

#include <cstring>

#include "tarq.h"

namespace tarq {

// Reads the line [begin, end), its newline left off, into p; false when it
// is not a root line.
bool parse_root_line(const char* begin, const char* end, Point& p);

// Hands each root of the whole lines in [begin, end) to visit, the last
// line's newline optional; returns where the first line that is not a root
// line begins (or that visit refused, returning false), or nullptr.
template <class Visit>
const char* for_each_root(const char* begin, const char* end, Visit&& visit) {
  while (begin < end) {
    const char* newline = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
    const char* line_end = newline != nullptr ? newline : end;
    Point p;
    if (!parse_root_line(begin, line_end, p) || !visit(p)) return begin;
    begin = newline != nullptr ? newline + 1 : end;
  }
  return nullptr;
}

}  // namespace tarq

#endif
