/*
 * Decodes a PNG held in memory to RGBA pixels with libpng and counts its distinct colours; a
 * failed decode returns the default summary, whose valid is false.
 */
#include "png.h"

#include <png.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace tarq::test {

PngSummary summarize_png(const std::string& bytes) {
  PngSummary s;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return s;
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  // Frees the image's storage itself, on success and on failure alike.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return s;

  std::unordered_set<uint32_t> colours;
  // Alpha is left out, so pixels that differ only there count once. Red 1, green 2, blue 3 pack to
  // 0x010203.
  for (std::size_t at = 0; at + 4 <= pixels.size(); at += 4)
    colours.insert((uint32_t{pixels[at]} << 16) | (uint32_t{pixels[at + 1]} << 8) | pixels[at + 2]);
  s.width = static_cast<int>(image.width);
  s.height = static_cast<int>(image.height);
  s.distinct_colours = colours.size();
  s.valid = true;
  return s;
}

}  // namespace tarq::test
