// A picture in a test, decoded by libpng: its size and its colours.
#ifndef TARQ_TEST_PNG_H
#define TARQ_TEST_PNG_H

#include <cstddef>
#include <string>

namespace tarq::test {

struct PngSummary {
  bool valid = false;  // the whole image decoded
  int width = 0;
  int height = 0;
  std::size_t distinct_colours = 0;
};

PngSummary summarize_png(const std::string& bytes);

}  // namespace tarq::test

#endif
