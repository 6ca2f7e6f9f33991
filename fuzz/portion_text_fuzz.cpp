// A worker's whole run on any portion text, its cube bounded so that a run
// stays short: the read, the decoding, and the fast scan compared byte for
// byte with the literal one.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "scan.h"

namespace {

constexpr int kLargestCube = 12;

std::string scan_text(tarq::ScanFunction scan, const tarq::Portion& portion) {
  static int fd = memfd_create("fuzz-scan", 0);
  ftruncate(fd, 0);
  lseek(fd, 0, SEEK_SET);
  tarq::Output out(fd);
  scan(portion.task, tarq::portion_origin(portion), out);
  if (!out.flush()) std::abort();
  std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) std::abort();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tarq::Portion portion;
  int fields = tarq::read_portion_text(std::string_view(text), portion);
  if (!tarq::unscannable_because(fields, portion).empty()) return 0;
  if (portion.task.cubesize > kLargestCube) portion.task.cubesize %= kLargestCube + 1;
  if (scan_text(tarq::scan, portion) != scan_text(tarq::literal_scan, portion)) std::abort();
  return 0;
}
