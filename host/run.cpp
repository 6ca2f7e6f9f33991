/*
 * Claims a work folder for one host, decides from the journal there whether a run starts afresh or
 * goes on, and prepares the files for it. The Session constructor locks the folder, makes it the
 * current directory, derives the grid and replays the journal; set_up comes after it, initializes
 * the library and returns the journal writer. The member journal_ carries the decision between
 * them: empty for a fresh start, set for a resumed run. The marks in done_ follow the same
 * decision, and remaining() lists the portions without one.
 */
#include "run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "result_check.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// errno is read here, so a caller that cleans up after the failed call must first put the value
// back, as lock_work_folder does around close.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The journal's text; "" when there is none.
std::string read_journal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a missing journal counts as empty. One that exists but cannot be opened has to stop the
    // host, or recorded work would pass for none.
    if (!fs::exists(path)) return "";
    fail("cannot read the journal " + fs::absolute(path).string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The descriptor holding the folder's lock until it is closed, at the end
// of the process at the latest; refuses at once when another host holds it.
int lock_work_folder(const fs::path& work) {
  // An flock belongs to the open file, so a program started from this process would keep the
  // folder locked if it inherited the descriptor; O_CLOEXEC closes it there.
  int fd = ::open((work / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot open the lock file " + (work / kLockName).string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      throw std::runtime_error("another tarq-host is running in the work folder " + work.string() +
                               "; one host per work folder");
    errno = error;
    fail("cannot lock the work folder " + work.string());
  }
  return fd;
}

// The grid of a task text as the library derives it, or nothing where the library refuses it.
std::optional<GridCounts> grid_of(const std::string& text, TaskParams& task) {
  if (read_task_text(text.c_str(), task) < 8) return std::nullopt;
  std::optional<GridCounts> grid = derive_grid(task);
  if (!grid || !portion_texts_fit(task, *grid)) return std::nullopt;
  return grid;
}

bool needs_quotes(const std::string& word) {
  // Without quotes an empty argument would vanish from the command line.
  if (word.empty()) return true;
  for (char c : word)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./=:,@%+-", c) != nullptr)) return true;
  return false;
}

}  // namespace

GridCounts task_grid_or_refuse(SrvLibrary& srv, const std::string& task, TaskParams& params) {
  std::optional<GridCounts> grid = grid_of(task, params);
  if (!grid) {
    // The library sees the task first, so that its own refusal comes before this one. The throw is
    // reached only when initialize returns.
    srv.initialize(task.c_str());
    throw std::runtime_error("the library took the task '" + task + "', which the host derives no grid for");
  }
  const int counts[] = {grid->n1, grid->n2, grid->n3};
  for (int axis = 0; axis < 3; ++axis)
    if (counts[axis] < 1)
      throw std::runtime_error("the task '" + task + "' has no portions: its box holds no cube along " + "xyz"[axis]);
  return *grid;
}

std::string shell_command(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& word : argv) {
    if (!command.empty()) command += ' ';
    if (!needs_quotes(word)) {
      command += word;
      continue;
    }
    command += '\'';
    // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'.
    for (char c : word) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += '\'';
  }
  return command;
}

Session::Session(SrvLibrary& srv, const std::string& task, const std::string& workdir, JournalMode mode)
    : srv_(srv), task_text_(task) {
  // Checked before a folder is made or locked, so this refusal leaves nothing on disk.
  if (task.find('\n') != std::string::npos) throw UsageError("the TASK holds a line break; give it on one line");
  // Made absolute before current_path changes the directory below, after which a relative workdir
  // would point elsewhere.
  fs::path work = fs::absolute(workdir).lexically_normal();
  fs::path result_folder = (work / kResultFilePath).parent_path().lexically_normal();
  std::error_code error;
  fs::create_directories(work, error);
  if (error) throw std::runtime_error("cannot make the work folder " + work.string() + ": " + error.message());
  // The lock comes before the journal and the set-aside result are touched, because another host
  // in this folder could be using both.
  lock_fd_ = lock_work_folder(work);
  fs::create_directories(result_folder, error);
  if (error) throw std::runtime_error("cannot make the result folder " + result_folder.string() + ": " + error.message());
  for (const fs::path& folder : {work, result_folder})
    if (::access(folder.c_str(), W_OK) != 0) fail("cannot write in the folder " + folder.string());
  // The journal is opened by its bare name, here and in set_up, so the work folder has to be the
  // current directory before take_journal runs.
  fs::current_path(work);
  workdir_ = work.string();
  result_ = fs::weakly_canonical(work / kResultFilePath).string();
  set_aside_ = result_ + ".set-aside";
  stderr_log_ = (work / kStderrLogName).string();

  grid_ = task_grid_or_refuse(srv_, task, task_);

  // A crash between setting the result aside and putting it back left it there.
  if (fs::exists(set_aside_) && std::rename(set_aside_.c_str(), result_.c_str()) != 0)
    fail("cannot put back the result set aside at " + set_aside_);

  // Indexed by portion number, which counts from 1, hence the extra slot.
  done_.assign(static_cast<std::size_t>(total()) + 1, 0);
  take_journal(mode);
}

void Session::take_journal(JournalMode mode) {
  JournalReplay journal = replay_journal(read_journal(kJournalName));
  // A fresh start passes over even a damaged journal, as damage is looked at only further down. A
  // journal without a task starts afresh in every mode, kResume included.
  if (mode == JournalMode::kFresh || !journal.has_task) return;
  std::string where = "the work folder " + workdir_;
  if (journal.task != task_text_) {
    TaskParams other;
    std::optional<GridCounts> other_grid = grid_of(journal.task, other);
    // Another task's journal counts as finished only when its grid can be derived, it is undamaged
    // and it has an entry for every portion: 575 entries of 576 are still unfinished. Only a
    // finished one may be passed over without --fresh.
    bool unfinished = !other_grid || static_cast<long long>(journal.entries.size()) < other_grid->maxPortionNumber ||
                      !journal.damage.empty();
    if (mode == JournalMode::kResume)
      throw std::runtime_error(where + " holds the journal of task '" + journal.task + "', not '" + task_text_ +
                               "': give that task to resume it, or --fresh to start over");
    if (unfinished)
      throw UsageError(where + " holds an unfinished run of task '" + journal.task +
                       "': resume it with that task and --resume, or start over with --fresh");
    return;
  }
  // Marks are gathered in a local copy, so done_ stays all zero on each path that starts afresh or
  // throws.
  std::vector<char> done(done_.size(), 0);
  for (const JournalEntry& e : journal.entries) {
    if (!journal.damage.empty()) break;
    if (e.portion > total())
      journal.damage = "portion " + std::to_string(e.portion) + " lies outside the task";
    else if (done[static_cast<std::size_t>(e.portion)] != 0)
      journal.damage = "portion " + std::to_string(e.portion) + " is there twice";
    else
      done[static_cast<std::size_t>(e.portion)] = 1;
  }
  if (!journal.damage.empty())
    throw std::runtime_error("the journal " + workdir_ + "/" + kJournalName + " is damaged (" + journal.damage +
                             "); --fresh starts over");
  long long journaled = static_cast<long long>(journal.entries.size());
  if (mode == JournalMode::kRefuseUnfinished) {
    if (journaled < total())
      throw UsageError(where + " holds an unfinished run of this task (" + std::to_string(journaled) + " of " +
                       std::to_string(total()) + " portions recorded): give --resume to finish it or --fresh to start over");
    return;  // a finished run: this one starts afresh
  }
  // A crash of the machine can leave the journal ahead of the result's bytes.
  std::size_t intact = intact_entries_of_file(journal.entries, result_);
  // If 7 of 10 entries are intact, the last 3 lose their marks and are computed again. The loop
  // reads their numbers from the entries, so it must run before keep_first.
  if (intact < journal.entries.size()) {
    for (std::size_t i = intact; i < journal.entries.size(); ++i) done[static_cast<std::size_t>(journal.entries[i].portion)] = 0;
    std::fprintf(stderr, "tarq-host: the result file %s holds intact answers of only the first %zu of the %zu portions "
                 "journaled; computing the other %zu again\n", result_.c_str(), intact, journal.entries.size(),
                 journal.entries.size() - intact);
    journal.keep_first(intact);
  }
  done_ = std::move(done);
  // Counted after any cut, and before the next line moves the entries away.
  journaled_count_ = static_cast<long long>(journal.entries.size());
  journal_ = std::move(journal);
}

Session::~Session() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::vector<int> Session::remaining() const {
  std::vector<int> numbers;
  // The difference is exact because take_journal refuses a portion recorded twice, so each
  // journaled entry stands for one mark.
  numbers.reserve(static_cast<std::size_t>(total() - journaled_count_));
  for (int n = 1; n <= total(); ++n)
    if (done_[static_cast<std::size_t>(n)] == 0) numbers.push_back(n);
  return numbers;
}

JournalWriter Session::set_up() {
  std::fflush(stdout);
  if (!journal_) {
    // The new journal is begun before initialize, whose set-up deletes the old result.
    JournalWriter journal = JournalWriter::start(kJournalName, task_text_);
    std::error_code ignored;
    // The error is dropped on purpose: the log need not exist.
    fs::remove(stderr_log_, ignored);
    srv_.initialize(task_text_.c_str());
    std::fflush(stdout);
    return journal;
  }
  // The library's set-up deletes the result: it is kept aside meanwhile.
  bool kept = fs::exists(result_);
  if (kept && std::rename(result_.c_str(), set_aside_.c_str()) != 0) fail("cannot set the result aside at " + set_aside_);
  srv_.initialize(task_text_.c_str());
  std::fflush(stdout);
  // The rename replaces whatever initialize may have created under the result's name.
  if (kept && std::rename(set_aside_.c_str(), result_.c_str()) != 0) fail("cannot put back the result set aside at " + set_aside_);
  // What was appended after the last journaled answer goes, to be computed again.
  if (kept && ::truncate(result_.c_str(), static_cast<off_t>(journal_->result_size())) != 0)
    fail("cannot cut back the result file " + result_);
  return JournalWriter::resume(kJournalName, journal_->kept_length);
}

}  // namespace tarq
