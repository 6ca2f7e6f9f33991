// How much of a result its journal can vouch for. After a crash of the
// machine the journal may name answers whose bytes never reached the disk
// (the result shorter than journaled, or zeros where the answers were): a
// resume keeps only the journal's entries up to the first whose answer is
// not in the result as it was journaled.
#ifndef TARQ_RESULT_CHECK_H
#define TARQ_RESULT_CHECK_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/journal.h"
#include "sys/posix.h"

struct XXH3_state_s;

namespace tarq {

// Fills buffer with the result's next bytes, from its first on; returns how
// many, 0 at its end.
using ResultReader = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// The answers of a journal's entries looked for in the result, one entry at
// a time in the journal's order, the result read on as they come.
class ResultCheck {
 public:
  explicit ResultCheck(ResultReader read);
  // Over the result file at path, opened at the first read; a missing file
  // holds no bytes. intact() throws when it cannot be read or is no regular file.
  // stop_asked, when given, is asked before each read; a yes ends the
  // result there and stopped() says so.
  explicit ResultCheck(std::string path, std::function<bool()> stop_asked = {});
  ResultCheck(const ResultCheck&) = delete;
  ResultCheck& operator=(const ResultCheck&) = delete;

  // Whether the answer of entry, the entry after those checked before, is
  // intact; once one is not, none after it is.
  bool intact(const JournalEntry& entry);
  bool stopped() const { return stopped_; }

 private:
  std::size_t read(char* buffer, std::size_t capacity);
  std::size_t read_file(char* buffer, std::size_t capacity);

  struct FreeState {
    void operator()(XXH3_state_s* state) const;
  };
  ResultReader read_;  // empty: the file at path_ is read
  std::string path_;
  std::function<bool()> stop_asked_;
  Fd fd_;
  bool looked_for_ = false;  // the file was opened, or found missing
  bool stopped_ = false;
  std::unique_ptr<XXH3_state_s, FreeState> state_;
  std::unique_ptr<char[]> buffer_;
  std::size_t held_ = 0, used_ = 0;
  long long answer_start_ = 0;
  bool broken_ = false;
};

// What differs between the result file at result and the answers the
// journal file at journal names, checked by their checksums and sizes: the
// first answer that is not as journaled, or bytes beyond the last; "" when
// the result is exactly what its journal vouches for.
std::string result_mismatch(const std::string& journal, const std::string& result);

// How many of the first entries have their answers intact in the bytes read.
std::size_t intact_entries(const std::vector<JournalEntry>& entries, const ResultReader& read);

}  // namespace tarq

#endif
