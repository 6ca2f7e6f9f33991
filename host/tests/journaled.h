// What a test reads of a journal file: its entries, as the host reads them.
#ifndef TARQ_TESTS_JOURNALED_H
#define TARQ_TESTS_JOURNALED_H

#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

#include "store/journal.h"
#include "sys/posix.h"

namespace tarq::test {

// The entries of the journal file at path up to its end, a torn line or
// damage. Throws when there is no such file.
inline std::vector<JournalEntry> journaled_entries(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) fail("cannot open the journal " + path);
  JournalReader reader(std::move(fd), path);
  std::vector<JournalEntry> entries;
  for (JournalEntry e{}; reader.next(e);) entries.push_back(e);
  return entries;
}

}  // namespace tarq::test

#endif
