// Just enough of PNG to look at a picture in a test: its size and its colours.
#ifndef TARQ_TEST_PNG_H
#define TARQ_TEST_PNG_H

#include <cstddef>
#include <string>

namespace tarq::test {

struct PngSummary {
  bool valid = false;  // signature, header and 8-bit RGB or RGBA image data all read
  int width = 0;
  int height = 0;
  std::size_t distinct_colours = 0;
};

PngSummary summarize_png(const std::string& bytes);

}  // namespace tarq::test

#endif
