// The journal's replay on any text: it never fails, what it keeps ends at a
// line's end, and its entries are the lines it kept, sizes never falling.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "journal.h"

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
  std::size_t lines = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n'));
  if (lines != r.entries.size() + 1) std::abort();
  for (std::size_t i = 1; i < r.entries.size(); ++i)
    if (r.entries[i].result_size < r.entries[i - 1].result_size || r.entries[i].portion < 1) std::abort();
  // Without damage, all that follows the kept text is one torn line.
  if (r.damage.empty() && text.substr(r.kept_length).find('\n') != std::string_view::npos) std::abort();
  return 0;
}
