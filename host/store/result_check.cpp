#include "store/result_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "store/work_folder.h"
#include "sys/posix.h"
#include "text/wording.h"

namespace tarq {

namespace {

constexpr std::size_t kReadBytes = 1 << 20;

}  // namespace

void ResultCheck::FreeState::operator()(XXH3_state_s* state) const { XXH3_freeState(state); }

ResultCheck::ResultCheck(ResultReader read)
    : read_(std::move(read)),
      state_(XXH3_createState()),
      buffer_(new char[kReadBytes]) {  // not cleared: only what is read is used
  if (!state_) throw std::bad_alloc();
}

ResultCheck::ResultCheck(std::string path, std::function<bool()> stop_asked) : ResultCheck(ResultReader()) {
  path_ = std::move(path);
  stop_asked_ = std::move(stop_asked);
}

std::size_t ResultCheck::read(char* buffer, std::size_t capacity) {
  return read_ ? read_(buffer, capacity) : read_file(buffer, capacity);
}

std::size_t ResultCheck::read_file(char* buffer, std::size_t capacity) {
  auto fail = [this](const std::string& why) {
    throw std::runtime_error("cannot check the result file " + path_ + " against its journal: " + why);
  };
  if (!looked_for_) {
    looked_for_ = true;
    fd_ = open_regular(path_, O_RDONLY);
    if (fd_.open())
      ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    else if (errno == EINVAL || errno == EISDIR)
      fail("it is no regular file");
    else if (errno != ENOENT)
      fail(std::strerror(errno));
  }
  if (!fd_.open()) return 0;  // a missing file
  if (stop_asked_ && stop_asked_()) {
    stopped_ = true;
    return 0;
  }
  return read_some(fd_, buffer, capacity, "cannot check the result file " + path_ + " against its journal");
}

// Entries' sizes never fall, as a replay gives them, so each answer is the
// bytes from the size before it to its own. An entry of the old form has no
// checksum: it is trusted as far as the result reaches its size.
bool ResultCheck::intact(const JournalEntry& entry) {
  if (broken_) return false;
  if (entry.checksum) XXH3_64bits_reset(state_.get());
  for (long long left = entry.result_size - answer_start_; left > 0;) {
    if (used_ == held_) {
      held_ = read(buffer_.get(), kReadBytes);
      used_ = 0;
      if (held_ == 0) return !(broken_ = true);  // the result ends inside this answer
    }
    std::size_t take = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(held_ - used_)));
    if (entry.checksum) XXH3_64bits_update(state_.get(), buffer_.get() + used_, take);
    used_ += take;
    left -= static_cast<long long>(take);
  }
  if (entry.checksum && XXH3_64bits_digest(state_.get()) != *entry.checksum) return !(broken_ = true);
  answer_start_ = entry.result_size;
  return true;
}

std::string result_mismatch(const std::string& journal, const std::string& result) {
  JournalReader reader = read_journal(journal);
  ResultCheck check(result);
  JournalEntry last{};
  for (JournalEntry e{}; reader.next(e); last = e)
    if (!check.intact(e))
      return "the answer of portion " + std::to_string(e.portion) + " (entry " + std::to_string(reader.entries()) +
             " of its journal, ending at byte " + std::to_string(e.result_size) + ") is not as journaled";
  if (!reader.damage().empty()) return "its journal " + journal + " is damaged (" + reader.damage() + ")";
  long long size = read_result_size(result);
  if (size != last.result_size)
    return "it holds " + counted(size, "byte", "bytes") + " where its journal's answers end at " +
           std::to_string(last.result_size);
  return "";
}

std::size_t intact_entries(const std::vector<JournalEntry>& entries, const ResultReader& read) {
  ResultCheck check(read);
  std::size_t intact = 0;
  while (intact < entries.size() && check.intact(entries[intact])) ++intact;
  return intact;
}

}  // namespace tarq
