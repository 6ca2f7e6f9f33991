// How much of a result its journal can vouch for. After a crash of the
// machine the journal may name answers whose bytes never reached the disk
// (the result shorter than journaled, or zeros where the answers were): a
// resume keeps only the journal's entries up to the first whose answer is
// not in the result as it was journaled.
#ifndef TARQ_RESULT_CHECK_H
#define TARQ_RESULT_CHECK_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "journal.h"

namespace tarq {

// Fills buffer with the result's next bytes, from its first on; returns how
// many, 0 at its end.
using ResultReader = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// How many of the first entries have their answers intact in the bytes read.
std::size_t intact_entries(const std::vector<JournalEntry>& entries, const ResultReader& read);

// The same over the result file at path; a missing file holds no bytes.
// Throws when it cannot be read or is no regular file. Nothing when
// stop_asked, asked before each read, said yes.
std::optional<std::size_t> intact_entries_of_file(const std::vector<JournalEntry>& entries, const std::string& path,
                                                  const std::function<bool()>& stop_asked = {});

}  // namespace tarq

#endif
