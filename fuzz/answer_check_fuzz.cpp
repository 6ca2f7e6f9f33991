// The answer check on any portion text and answer: its first line is the
// portion text, the rest the answer. Where the text is one the library
// writes for some task (the task of its own fields derives its grid and
// writes it back unchanged), the worker's own answer must be taken. The
// first line is also tried as a root line of a cube spanning nearly every
// double, where the check must agree with reading and writing it again.
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "task/answer_check.h"
#include "scan.h"

namespace {

constexpr int kLargestCube = 12;

std::string worker_answer(const tarq::Portion& portion) {
  static int fd = memfd_create("fuzz-answer", 0);
  ftruncate(fd, 0);
  lseek(fd, 0, SEEK_SET);
  tarq::Output out(fd);
  tarq::scan(portion.task, tarq::portion_origin(portion), out);
  if (!out.flush()) std::abort();
  std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) std::abort();
  return text;
}

// The portion, when text is exactly what the library writes for it.
bool library_made(const std::string& text, tarq::Portion& portion) {
  if (tarq::read_portion_text(std::string_view(text), portion) != 12 || portion.task.cubesize > kLargestCube) return false;
  std::optional<tarq::GridCounts> grid = tarq::derive_grid(portion.task);
  if (!grid || !tarq::portion_texts_fit(portion.task, *grid) || grid->n1 != portion.n1 || grid->n2 != portion.n2 ||
      grid->n3 != portion.n3 || portion.n < 1 || portion.n > grid->maxPortionNumber)
    return false;
  char written[tarq::kPortionTextCapacity];
  tarq::write_portion_text(written, portion.task, *grid, static_cast<int>(portion.n));
  return text == written;
}

// A cube from -1.7e308 to 1.7e308 on every axis, three points to each.
std::string wide_cube_text() {
  tarq::TaskParams task{-1.7e308, 1.7e308, -1.7e308, 1.7e308, -1.7e308, 1.7e308, 1.7e308, 2};
  char text[4096];
  std::snprintf(text, sizeof text, "%lf %lf %lf %lf %lf %lf %lf 2 1 1 1 1\n", task.a1, task.a2, task.b1, task.b2,
                task.c1, task.c2, task.step);
  return text;
}

enum class Verdict { kTaken, kRefused, kEither };

// Whether line is three numbers as %g writes them, by reading and writing each
// again; within the wide cube (give or take its rounding slack, where either
// verdict is right), with a non-finite value only for z.
Verdict reference_root_line(const std::string& line) {
  std::size_t first = line.find(' '), second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) return Verdict::kRefused;
  const std::string fields[] = {line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
  Verdict verdict = Verdict::kTaken;
  for (int i = 0; i < 3; ++i) {
    const std::string& f = fields[i];
    double v = 0;
    std::from_chars_result r = std::from_chars(f.data(), f.data() + f.size(), v, std::chars_format::general);
    if (f.empty() || r.ec != std::errc() || r.ptr != f.data() + f.size()) return Verdict::kRefused;
    char again[32];
    char* again_end = std::to_chars(again, again + sizeof again, v, std::chars_format::general, 6).ptr;
    if (std::string(again, again_end) != f) return Verdict::kRefused;
    if (!std::isfinite(v) && i < 2) return Verdict::kRefused;
    if (std::isfinite(v) && std::fabs(v) > 1.71e308) return Verdict::kRefused;
    if (std::isfinite(v) && std::fabs(v) > 1.7e308) verdict = Verdict::kEither;
  }
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string text = input.substr(0, newline == std::string::npos ? input.size() : newline + 1);
  std::string answer = newline == std::string::npos ? "" : input.substr(newline + 1);
  std::string why = tarq::check_answer(text, answer);
  // Whatever is taken is whole lines without a NUL.
  if (why.empty() && ((!answer.empty() && answer.back() != '\n') || answer.find('\0') != std::string::npos)) std::abort();
  std::string line = input.substr(0, newline);
  Verdict expected = reference_root_line(line);
  bool taken = tarq::check_answer(wide_cube_text(), line + "\n").empty();
  if (expected != Verdict::kEither && taken != (expected == Verdict::kTaken)) {
    std::fprintf(stderr, "the check and its reference disagree on '%s'\n", line.c_str());
    std::abort();
  }
  tarq::Portion portion;
  if (library_made(text, portion)) {
    std::string worker = worker_answer(portion);
    if (!tarq::check_answer(text, worker).empty()) {
      std::fprintf(stderr, "refused the worker's answer: %s\n", tarq::check_answer(text, worker).c_str());
      std::abort();
    }
  }
  return 0;
}
