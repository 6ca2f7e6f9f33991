#include "png.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace tarq::test {

namespace {

uint32_t big_endian(const std::string& s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

}  // namespace

PngSummary summarize_png(const std::string& bytes) {
  PngSummary s;
  if (bytes.size() < 33 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return s;
  s.width = static_cast<int>(big_endian(bytes, 16));
  s.height = static_cast<int>(big_endian(bytes, 20));
  int depth = static_cast<unsigned char>(bytes[24]), colour_type = static_cast<unsigned char>(bytes[25]);
  int interlace = static_cast<unsigned char>(bytes[28]);
  if (depth != 8 || (colour_type != 2 && colour_type != 6) || interlace != 0) return s;
  std::size_t pixel = colour_type == 6 ? 4 : 3, row = pixel * static_cast<std::size_t>(s.width);

  std::string compressed;
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    std::size_t length = big_endian(bytes, at);
    if (bytes.compare(at + 4, 4, "IDAT") == 0) compressed += bytes.substr(at + 8, length);
    at += length + 12;
  }
  std::vector<unsigned char> raw((row + 1) * static_cast<std::size_t>(s.height));
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK ||
      raw_size != raw.size())
    return s;

  std::vector<unsigned char> previous(row, 0), current(row);
  std::unordered_set<uint32_t> colours;
  for (int y = 0; y < s.height; ++y) {
    const unsigned char* line = raw.data() + static_cast<std::size_t>(y) * (row + 1);
    int filter = line[0];
    for (std::size_t i = 0; i < row; ++i) {
      int a = i >= pixel ? current[i - pixel] : 0, b = previous[i], c = i >= pixel ? previous[i - pixel] : 0;
      int predicted = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : filter == 4 ? paeth(a, b, c) : 0;
      current[i] = static_cast<unsigned char>(line[1 + i] + predicted);
    }
    for (std::size_t x = 0; x < row; x += pixel)
      colours.insert((uint32_t{current[x]} << 16) | (uint32_t{current[x + 1]} << 8) | current[x + 2]);
    previous.swap(current);
  }
  s.distinct_colours = colours.size();
  s.valid = true;
  return s;
}

}  // namespace tarq::test
