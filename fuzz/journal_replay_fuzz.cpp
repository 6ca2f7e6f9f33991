// The journal's replay on any text: it never fails, what it keeps ends at a
// line's end, and its entries are the lines it kept after the header, sizes
// never falling, each with a checksum where its line has a third field and
// marked verified where it has a fourth (behind a result line, every one
// with a checksum), each ending where its line ends,
// the last where the kept text ends; checking a result (the text itself)
// against the entries finds at most all of them intact.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "store/journal.h"
#include "store/result_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarq::JournalReplay r = tarq::replay_journal(text);
  if (r.kept_length > text.size()) std::abort();
  if (!r.has_task) {
    if (text.find('\n') != std::string_view::npos || !r.entries.empty() || r.kept_length != 0) std::abort();
    return 0;
  }
  if (text[r.kept_length - 1] != '\n') std::abort();
  std::string_view kept = text.substr(0, r.kept_length);
  if (r.header_length < r.task.size() + 1 || r.header_length > r.kept_length) std::abort();
  std::string_view header = kept.substr(0, r.header_length);
  std::size_t header_lines = static_cast<std::size_t>(std::count(header.begin(), header.end(), '\n'));
  // A result line that names nothing reads as a journal of an earlier host.
  if (header_lines < 1 || header_lines > 2 || (!r.result_file.empty() && header_lines != 2)) std::abort();
  std::size_t lines = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n'));
  if (lines != r.entries.size() + header_lines) std::abort();
  std::size_t line_start = r.header_length;
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    const tarq::JournalEntry& e = r.entries[i];
    if (e.portion < 1 || (i > 0 && e.result_size < r.entries[i - 1].result_size)) std::abort();
    if (e.line_end <= line_start || text[e.line_end - 1] != '\n') std::abort();
    std::string_view line = text.substr(line_start, e.line_end - 1 - line_start);
    auto spaces = std::count(line.begin(), line.end(), ' ');
    if (e.checksum.has_value() != (spaces >= 2) || e.verified != (spaces == 3)) std::abort();
    if (header_lines == 2 && !e.checksum) std::abort();  // behind a result line, only entries with checksums
    line_start = e.line_end;
  }
  if (line_start != r.kept_length) std::abort();
  // Without damage, all that follows the kept text is one torn line.
  if (r.damage.empty() && text.substr(r.kept_length).find('\n') != std::string_view::npos) std::abort();

  std::size_t read = 0;
  std::size_t intact = tarq::intact_entries(r.entries, [&](char* buffer, std::size_t capacity) {
    std::size_t n = std::min({capacity, text.size() - read, std::size_t{7}});
    std::memcpy(buffer, text.data() + read, n);
    read += n;
    return n;
  });
  if (intact > r.entries.size()) std::abort();
  return 0;
}
