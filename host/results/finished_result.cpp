/*
 * Finds the work folder whose journal belongs to a result file and reads the result back by that
 * journal. The search walks up from the result to the folder holding tasks/ and tries the journal
 * of each folder beside it. Construction opens both files, turns the journal into one byte span
 * per portion and then compares the file's size with the last recorded end. After that read_answer
 * serves one portion at a time, reading at explicit offsets into the caller's buffer, so threads
 * need a buffer each.
 */
#include "results/finished_result.h"

#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "store/journal.h"
#include "text/usage_error.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// Compares device and inode, so two spellings of a path or a link and its target match; a path
// that cannot be examined matches nothing.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether the journal in folder, naming `named` in its result line, is the
// journal of result: it names that file, or names none (an earlier host's),
// or names one gone while the result is where the folder's run wrote it
// (the folder and its result were moved together).
bool is_journal_of(const std::string& named, const fs::path& folder, const std::string& result) {
  std::error_code error;
  return named.empty() || same_file(named, result) ||
         (!fs::exists(named, error) && same_file((folder / ".." / "tasks" / "tarq" / "result.dat").string(), result));
}

// The result line of the journal in folder, or nothing when it has no journal to read.
std::optional<std::string> result_named_in(const fs::path& folder) {
  Fd journal = open_to_read((folder / "journal").string());
  if (!journal.open()) return std::nullopt;
  try {
    return JournalReader(std::move(journal), (folder / "journal").string()).result_file();
  } catch (const std::exception&) {
    // A journal that cannot be parsed counts as none, so one broken neighbour does not stop the
    // search.
    return std::nullopt;
  }
}

std::vector<std::string> folders_naming(const std::string& result) {
  std::error_code error;
  // Three steps up: /w/tasks/tarq/result.dat gives /w. The path is then rebuilt downwards and must
  // be the same file, so a result kept elsewhere finds no folders.
  fs::path tasks_parent = fs::absolute(result, error).parent_path().parent_path().parent_path();
  std::vector<std::string> naming;
  if (error || !same_file((tasks_parent / "tasks" / "tarq" / "result.dat").string(), result)) return naming;
  for (fs::directory_iterator it(tasks_parent, error), end; !error && it != end; it.increment(error)) {
    std::optional<std::string> named = result_named_in(it->path());
    if (!named) continue;
    if (is_journal_of(*named, it->path(), result)) naming.push_back(it->path().string());
  }
  std::sort(naming.begin(), naming.end());
  return naming;
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

}  // namespace

// A given workdir is returned untested; the FinishedResult constructor checks its journal against
// the result. With needed false, several matching folders give an empty string just as none does.
std::string work_folder_of(const std::string& result, const std::string& workdir, bool needed) {
  if (!workdir.empty()) return workdir;
  std::vector<std::string> folders = folders_naming(result);
  if (folders.size() == 1) return folders[0];
  if (!needed) return "";
  if (folders.empty())
    throw InputRefused(result + " is not the result of a run here: no work folder beside its tasks/ folder has a " +
                       "journal naming it (give the run's --workdir DIR)");
  throw InputRefused("several work folders have journals naming " + result + ": " + listed(folders) +
                     "; say which with --workdir DIR");
}

FinishedResult::FinishedResult(const std::string& result, const std::string& workdir)
    : path_(result), journal_((fs::path(workdir) / "journal").string()) {
  fd_ = open_to_read(result);
  if (!fd_.open()) throw InputRefused("cannot read the result file " + result + ": " + std::strerror(errno));
  Fd journal = open_to_read(journal_);
  if (!journal.open() && errno == ENOENT)
    throw InputRefused(result + " has no journal: " + journal_ +
                       " is missing, and a result is read only through the journal of the run that made it");
  if (!journal.open()) throw InputRefused("cannot read the journal " + journal_ + ": " + std::strerror(errno));
  index_journal(std::move(journal));
  check_size(fd_);
}

void FinishedResult::index_journal(Fd journal) {
  JournalReader reader(std::move(journal), journal_);
  if (!reader.has_task()) throw InputRefused("the journal " + journal_ + " holds no task");
  if (!is_journal_of(reader.result_file(), fs::path(journal_).parent_path(), path_))
    throw InputRefused("the journal " + journal_ + " is of the result " + reader.result_file() + ", not of " + path_);
  task_ = reader.task();
  std::optional<GridCounts> counts;
  if (read_task_text(task_.c_str(), params_) == 8) counts = derive_grid(params_);
  if (!counts) throw InputRefused("the journal " + journal_ + " holds a task tarq cannot read: '" + task_ + "'");
  counts_ = *counts;
  // One slot more than there are portions, so numbers from 1 index directly and slot 0 stays
  // unused. A begin of -1 marks a portion not yet recorded.
  spans_.assign(static_cast<std::size_t>(counts_.maxPortionNumber) + 1, Span{});
  long long at = 0, recorded = 0;
  // An entry gives only where its answer ends; it begins where the previous entry's ended. Portion
  // 3 ending at 100, then portion 1 ending at 250, become the spans 0 to 100 and 100 to 250.
  for (JournalEntry e; reader.next(e); at = e.result_size) {
    if (e.portion < 1 || e.portion > counts_.maxPortionNumber || spans_[e.portion].begin >= 0)
      throw InputRefused("the journal " + journal_ + " records portion " + std::to_string(e.portion) +
                         (e.portion < 1 || e.portion > counts_.maxPortionNumber ? ", which the task does not have"
                                                                                  : " twice"));
    spans_[e.portion] = Span{at, e.result_size, e.checksum.value_or(0), e.checksum.has_value()};
    ++recorded;
  }
  // Asked before the count, so that a damaged journal is not reported as an unfinished run.
  if (!reader.damage().empty()) throw InputRefused("the journal " + journal_ + " is damaged: " + reader.damage());
  // Repeats and foreign numbers were refused above, so a full count means every portion has its
  // span.
  if (recorded < counts_.maxPortionNumber)
    throw UnfinishedRun("the run of " + path_ + " is not finished: " + std::to_string(recorded) + " of " +
                       std::to_string(counts_.maxPortionNumber) + " portions are recorded in " + journal_);
  bytes_ = at;
}

void FinishedResult::check_size(const Fd& result) {
  struct stat st = status_of(result, "cannot read the result file " + path_);
  if (st.st_size < bytes_)
    throw InputRefused(path_ + " is truncated: it holds " + std::to_string(st.st_size) + " bytes, and its journal " +
                       journal_ + " records " + std::to_string(bytes_));
  // Bytes past the last span belong to no portion, so no checksum would notice them.
  if (st.st_size > bytes_)
    throw InputRefused(path_ + " holds " + std::to_string(st.st_size) + " bytes, more than the " +
                       std::to_string(bytes_) + " its journal " + journal_ + " records: it was written to after its run");
}

long long FinishedResult::answer_bytes(int portion) const {
  return spans_[static_cast<std::size_t>(portion)].end - spans_[static_cast<std::size_t>(portion)].begin;
}

// The checksum can be compared only after the last piece, so visit sees bytes not yet verified: a
// caller must not rely on what it gathered until this returns without throwing.
void FinishedResult::read_answer(int portion, std::vector<char>& buffer, const Visit& visit) const {
  constexpr std::size_t kPiece = 4 << 20;
  const Span& span = spans_[static_cast<std::size_t>(portion)];
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> hash(XXH3_createState(), XXH3_freeState);
  XXH3_64bits_reset(hash.get());
  buffer.resize(std::min<std::size_t>(kPiece, static_cast<std::size_t>(span.end - span.begin)) + 1);
  std::size_t kept = 0;
  std::optional<std::string> bad;  // the first line that is no root line, its start
  for (long long at = span.begin; at < span.end;) {
    std::size_t want = std::min<std::size_t>(buffer.size() - kept, static_cast<std::size_t>(span.end - at));
    std::size_t got = read_some(fd_, buffer.data() + kept, want, "cannot read the result file " + path_, at);
    if (got == 0) throw InputRefused(path_ + " was cut short while it was being read");
    // Only the new bytes: the kept ones at the front were hashed when they were read.
    XXH3_64bits_update(hash.get(), buffer.data() + kept, got);
    at += static_cast<long long>(got);
    const char* begin = buffer.data();
    const char* end = begin + kept + got;
    const char* cut = end;
    // Cut after the last newline and carry the rest over; the last piece goes out whole, with or
    // without a newline at its end.
    if (at < span.end) {
      while (cut > begin && cut[-1] != '\n') --cut;
      if (cut == begin) cut = end;  // a line longer than a piece is no root line: the visit says so
    }
    // After a bad line the visits stop but reading and hashing go on, so that a changed file is
    // reported as changed and not as badly formed.
    if (!bad) {
      const char* line = visit(begin, cut);
      const char* line_end = line == nullptr ? nullptr : static_cast<const char*>(std::memchr(line, '\n', cut - line));
      // Copied now, at most 60 characters, since the next read overwrites the buffer.
      if (line != nullptr) bad = std::string(line, std::min<std::ptrdiff_t>(60, (line_end ? line_end : cut) - line));
    }
    kept = static_cast<std::size_t>(end - cut);
    std::memmove(buffer.data(), cut, kept);
  }
  if (span.has_checksum && XXH3_64bits_digest(hash.get()) != span.checksum)
    throw InputRefused(path_ + " has changed since its run: the answer of portion " + std::to_string(portion) +
                       " differs from its checksum in " + journal_);
  if (bad)
    throw InputRefused(path_ + ": the answer of portion " + std::to_string(portion) + " holds a line that is no root line: '" +
                       *bad + "'");
}

}  // namespace tarq
