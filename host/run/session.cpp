#include "run/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>

#include "store/attempts_log.h"
#include "store/host_lock.h"
#include "store/plain_files.h"
#include "store/result_check.h"
#include "store/task_folders.h"
#include "text/wording.h"
#include "sys/stop_signals.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// " (pid 12 on login1 (machine 3d12...))" when another machine holds the
// lock; on this one, as flock tells, `here`.
std::string holder_of(const HeldLock::Attempt& lock, const std::string& here) {
  if (lock.holder && lock.holder->machine != this_host().machine) return " (" + holder_text(*lock.holder) + ")";
  return here;
}

// Takes the work folder's lock, naming this host's pid on its first line,
// or refuses while another host holds it, here or on another machine.
void lock_work_folder(const fs::path& work, HeldLock& held) {
  HeldLock::Attempt lock = HeldLock::try_take(work / kLockName);
  if (!lock.taken) {
    std::string pid = lock.text.substr(0, lock.text.find('\n'));
    throw BusyError("another tarq-host" + holder_of(lock, pid.empty() ? "" : " (pid " + pid + ")") +
                    " is running in the work folder " + work.string() +
                    "; one host per work folder (lslocks shows who holds " + (work / kLockName).string() + ")");
  }
  held.hold(std::move(lock), std::to_string(::getpid()) + "\n");
}

// A work folder that is not there yet is made with its lock taken and the
// pid in it, under another name moved to its own: a status never finds it
// without a host. Nothing when it is there already, or made meanwhile.
Fd lock_new_work_folder(const fs::path& work) {
  std::error_code error;
  if (fs::exists(work, error)) return Fd();
  fs::create_directories(work.parent_path(), error);
  if (error) return Fd();  // the folder is made as any other, and its failure named
  std::string made = work.string() + ".tarq-new-XXXXXX";
  if (::mkdtemp(made.data()) == nullptr) return Fd();
  Fd lock = open_regular(made + "/" + kLockName, O_RDWR | O_CREAT);
  bool moved = lock.open() && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
  if (moved) write_all(lock, std::to_string(::getpid()) + "\n", "cannot write " + made + "/" + kLockName, 0);
  moved = moved && ::rename(made.c_str(), work.c_str()) == 0;
  if (moved) return lock;
  fs::remove_all(made, error);
  return Fd();
}

}  // namespace

GridCounts task_grid_or_refuse(SrvLibrary& srv, const std::string& task, TaskParams& params) {
  std::optional<GridCounts> grid = task_grid(task, params);
  if (!grid) {
    srv.initialize(task.c_str());
    throw std::runtime_error("the library took the task '" + task + "', which the host derives no grid for");
  }
  const int counts[] = {grid->n1, grid->n2, grid->n3};
  for (int axis = 0; axis < 3; ++axis)
    if (counts[axis] < 1)
      throw std::runtime_error("the task '" + task + "' has no portions: its box holds no cube along " + "xyz"[axis]);
  return *grid;
}

Session::Session(SrvLibrary& srv, const std::string& task, const std::string& workdir, JournalMode mode)
    : srv_(srv), task_text_(task), done_(0) {
  if (task.find('\n') != std::string::npos) throw UsageError("the TASK holds a line break; give it on one line");
  fs::path work = fs::absolute(workdir).lexically_normal();
  Fd made = lock_new_work_folder(work);
  std::error_code error;
  fs::create_directories(work, error);
  if (error) throw std::runtime_error("cannot make the work folder " + work.string() + ": " + error.message());
  // The library opens its result from the folder it runs in, and the kernel
  // resolves that ".." through the physical folder, links and all: the host
  // derives every path the same way.
  work = fs::canonical(work, error);
  if (error) throw std::runtime_error("cannot find the work folder " + workdir + ": " + error.message());
  if (made.open()) {
    lock_.hold(HeldLock::taken(std::move(made), work / kLockName), std::to_string(::getpid()) + "\n");
  } else {
    lock_work_folder(work, lock_);
  }
  fs::path result_folder = (work / kResultFilePath).parent_path().lexically_normal();
  fs::create_directories(result_folder, error);
  if (error) throw std::runtime_error("cannot make the result folder " + result_folder.string() + ": " + error.message());
  result_folder = fs::canonical(result_folder);
  for (const fs::path& folder : {work, result_folder})
    if (::access(folder.c_str(), W_OK) != 0) fail("cannot write in the folder " + folder.string());
  fs::current_path(work);
  workdir_ = work.string();
  result_ = (result_folder / fs::path(kResultFilePath).filename()).string();
  if (result_.find('\n') != std::string::npos)
    throw UsageError("the path of the result file holds a line break, which its journal cannot name: " + result_);
  set_aside_ = result_ + ".set-aside";
  task_note_ = (result_folder / kTaskNoteName).string();
  stderr_log_ = (work / kStderrLogName).string();
  for (const std::string& path : {result_, set_aside_, task_note_, (work / kJournalName).string(), stderr_log_})
    refuse_unless_plain_file(path);
  own_result(result_folder / kOwnerNoteName);

  grid_ = task_grid_or_refuse(srv_, task, task_);

  // A crash between setting the result aside and putting it back left it there.
  if (fs::exists(set_aside_) && std::rename(set_aside_.c_str(), result_.c_str()) != 0)
    fail("cannot put back the result set aside at " + set_aside_);

  done_ = PortionBits(total());
  take_journal(mode);
}

void Session::own_result(const fs::path& note) {
  HeldLock::Attempt lock = HeldLock::try_take(note);
  std::string text = lock.text;
  if (!lock.taken) {
    std::string holder = text.substr(0, text.find('\n'));
    throw BusyError("another tarq-host" + holder_of(lock, "") + " is writing the result file " + result_ +
                    ", from the work folder " + (holder.empty() ? "(not yet named)" : holder) +
                    "; a result file takes one host at a time");
  }
  OwnerNote owner = read_owner_note_text(text);
  if (!owner.workdir.empty() && !names_folder(owner, workdir_)) {
    fs::path their_journal = fs::path(owner.workdir) / kJournalName;
    struct stat st;
    if (::lstat(their_journal.c_str(), &st) == 0)
      throw UsageError("the result file " + result_ + " belongs to the run in the work folder " + owner.workdir +
                       " (its journal is " + their_journal.string() + "); a work folder in another parent folder " +
                       "keeps its own result, or delete that journal to let this run replace the result");
    // Its folder moved beside this one keeps its journal, and the result is still its run's.
    if (std::optional<fs::path> moved = moved_owner(owner, workdir_))
      throw UsageError("the result file " + result_ + " belongs to the run in the work folder " + moved->string() +
                       ", named " + owner.workdir + " when it wrote the result (moved since); --resume there " +
                       "goes on with it, or delete its journal " + (*moved / kJournalName).string() +
                       " to let this run replace the result");
  }
  owner_.hold(std::move(lock), owner_note_text(workdir_));
}

// What one pass over the journal's entries found.
struct Session::JournalScan {
  PortionBits done;         // the portions whose answers are intact
  long long intact = 0;
  JournalEnd end;           // after the last intact entry
  std::string damage;       // an entry that cannot be: outside the task, or twice
  std::exception_ptr check_failed;  // reported after the journal's own faults
};

// One pass: each entry is checked against the task, and, up to the first
// whose answer a crash of the machine kept from the result, against the
// result's bytes. Only bits are kept: the portions whose answers are
// intact, and apart those journaled after them, whose bitmap's pages,
// zeroed by the system, cost nothing while no crash left such a tail.
Session::JournalScan Session::scan_entries(JournalReader& journal, ResultCheck& check) const {
  JournalScan scan{PortionBits(total()), 0, JournalEnd{journal.header_length(), 0}, "", nullptr};
  PortionBits after_intact(total());
  bool all_intact = true;
  JournalEntry e{};
  while (journal.next(e)) {
    if (e.portion > total()) {
      scan.damage = "portion " + std::to_string(e.portion) + " lies outside the task";
      break;
    }
    if (scan.done.has(e.portion) || after_intact.has(e.portion)) {
      scan.damage = "portion " + std::to_string(e.portion) + " is there twice";
      break;
    }
    if (all_intact) {
      try {
        all_intact = check.intact(e);
      } catch (...) {
        scan.check_failed = std::current_exception();
        all_intact = false;
      }
    }
    if (!all_intact) {
      after_intact.add(e.portion);
      continue;
    }
    scan.done.add(e.portion);
    ++scan.intact;
    scan.end = {e.line_end, e.result_size};
  }
  // The journal's form is judged first: a damaged line further on is named rather than the portion.
  while (!scan.damage.empty() && journal.next(e)) {
  }
  return scan;
}

void Session::take_journal(JournalMode mode) {
  auto stop_asked = [] { return stop_signal() != 0; };
  JournalReader journal = read_journal(kJournalName, stop_asked);
  if (stop_asked()) {
    stopped_ = true;
    return;
  }
  if (mode == JournalMode::kResume && !journal.has_task()) {
    if (fs::exists(kJournalName))
      std::fprintf(stderr, "tarq-host: the journal %s/%s ends inside its first line, the task's: nothing was begun; "
                   "starting from the first portion\n", workdir_.c_str(), kJournalName);
    else
      std::fprintf(stderr, "tarq-host: the work folder %s holds no journal to resume; starting from the first portion\n",
                   workdir_.c_str());
  }
  if (mode == JournalMode::kFresh || !journal.has_task()) return;
  if (!same_task(journal.task(), task_text_)) return refuse_other_task(journal, mode);
  if (!journal.result_file().empty() && journal.result_file() != result_)
    throw std::runtime_error("the journal " + workdir_ + "/" + kJournalName + " belongs to the result file " +
                             journal.result_file() + ", not to " + result_ +
                             ", which this work folder writes now (was a folder moved?); --fresh starts over");
  ResultCheck check(result_, stop_asked);
  JournalScan scan = scan_entries(journal, check);
  if (journal.stopped()) {
    stopped_ = true;
    return;
  }
  if (!journal.damage().empty()) scan.damage = journal.damage();
  if (!scan.damage.empty())
    throw std::runtime_error("the journal " + workdir_ + "/" + kJournalName + " is damaged (" + scan.damage +
                             "); --fresh starts over");
  long long journaled = journal.entries();
  // A finished run is kept, as make keeps what is up to date: the run finds nothing left to do.
  if (mode == JournalMode::kRefuseUnfinished && journaled < total())
    throw UsageError("the work folder " + workdir_ + " holds an unfinished run of this task (" + std::to_string(journaled) +
                     " of " + counted(total(), "portion", "portions") +
                     " recorded): give --resume to finish it or --fresh to start over");
  if (scan.check_failed) std::rethrow_exception(scan.check_failed);
  if (check.stopped()) {
    stopped_ = true;
    return;
  }
  if (scan.intact < journaled)
    std::fprintf(stderr, "tarq-host: the result file %s holds intact answers of only the first %lld of the %lld portions "
                 "journaled; computing the other %lld again\n", result_.c_str(), scan.intact, journaled, journaled - scan.intact);
  done_ = std::move(scan.done);
  journaled_count_ = scan.intact;
  journal_end_ = scan.end;
  unjournaled_bytes_ = std::max(0LL, read_result_size(result_) - scan.end.result_size);
}

void Session::refuse_other_task(JournalReader& journal, JournalMode mode) {
  std::string where = "the work folder " + workdir_;
  if (mode == JournalMode::kResume)
    throw std::runtime_error(where + " holds the journal of task '" + escaped_controls(journal.task()) + "', not '" + task_text_ +
                             "': give that task to resume it, or --fresh to start over");
  JournalEntry entry{};
  while (journal.next(entry)) {
  }
  if (journal.stopped()) {
    stopped_ = true;
    return;
  }
  TaskParams other;
  std::optional<GridCounts> other_grid = task_grid(journal.task(), other);
  bool unfinished = !other_grid || journal.entries() < other_grid->maxPortionNumber || !journal.damage().empty();
  if (unfinished)
    throw UsageError(where + " holds an unfinished run of task '" + escaped_controls(journal.task()) +
                     "': resume it with that task and --resume, or start over with --fresh");
  throw UsageError(where + " holds the finished run of task '" + escaped_controls(journal.task()) + "', whose result is " + result_ +
                   ": --fresh replaces it, or give this task another work folder");
}

std::string Session::journal_path() const { return workdir_ + "/" + kJournalName; }

JournalWriter Session::set_up() {
  std::fflush(stdout);
  write_whole_file(task_note_, task_text_ + "\n");
  if (!journal_end_) {
    JournalWriter journal = JournalWriter::start(journal_path(), task_text_, result_);
    std::error_code ignored;
    fs::remove(stderr_log_, ignored);
    fs::remove(kAttemptsLogName, ignored);  // the attempt numbers start again with the task
    srv_.initialize(task_text_.c_str());
    std::fflush(stdout);
    return journal;
  }
  // The library's set-up deletes the result: it is kept aside meanwhile.
  bool kept = fs::exists(result_);
  if (kept && std::rename(result_.c_str(), set_aside_.c_str()) != 0) fail("cannot set the result aside at " + set_aside_);
  srv_.initialize(task_text_.c_str());
  std::fflush(stdout);
  if (kept && std::rename(set_aside_.c_str(), result_.c_str()) != 0) fail("cannot put back the result set aside at " + set_aside_);
  // What was appended after the last journaled answer goes, to be computed again.
  if (kept) {
    Fd result = open_regular(result_, O_WRONLY);
    if (!result.open()) fail("cannot cut back the result file " + result_);
    truncate_to(result, static_cast<off_t>(journal_end_->result_size), "cannot cut back the result file " + result_);
  }
  return JournalWriter::resume(journal_path(), journal_end_->kept_length);
}

void Session::cut_unjournaled_bytes() {
  if (::truncate(result_.c_str(), static_cast<off_t>(journal_end_->result_size)) != 0)
    fail("cannot cut back the result file " + result_);
  unjournaled_bytes_ = 0;
}

}  // namespace tarq
