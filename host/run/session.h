// What comes before and around the portions of a run or a record: the work
// folder's lock, the checks that can be made before the library's set-up
// deletes the old result, the journal, and resuming from it.
#ifndef TARQ_SESSION_H
#define TARQ_SESSION_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/host_lock.h"
#include "store/journal.h"
#include "engines/portion_source.h"
#include "sys/posix.h"
#include "sys/srv_library.h"
#include "tarq.h"
#include "text/usage_error.h"
#include "store/work_folder.h"

namespace tarq {

class ResultCheck;

enum class JournalMode { kRefuseUnfinished, kResume, kFresh };

// The grid of a task, refusing one without portions. A task the library
// refuses is handed to its set-up, which ends the process with the
// library's own message and status before it deletes anything.
GridCounts task_grid_or_refuse(SrvLibrary& srv, const std::string& task, TaskParams& params);

class Session {
 public:
  // Makes the work folder and its result folder, takes the folder's lock
  // (refusing at once if another host holds it), enters the folder, checks
  // that both folders are writable and that the task has portions, puts
  // back a result a crash left set aside, and reads the journal. Changes
  // nothing in the result and nothing in the library.
  Session(SrvLibrary& srv, const std::string& task, const std::string& workdir, JournalMode mode);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const TaskParams& task() const { return task_; }
  const GridCounts& grid() const { return grid_; }
  long long total() const { return grid_.maxPortionNumber; }
  bool journaled(int n) const { return done_.has(n); }
  long long journaled_count() const { return journaled_count_; }
  // The portions the journal does not hold, in order; the session outlives it.
  PortionSource remaining() const { return PortionSource(done_, journaled_count_); }
  // A stop signal came while the journal was read: nothing is known to be
  // done, and nothing may be changed.
  bool stopped() const { return stopped_; }
  const std::string& result() const { return result_; }
  const std::string& workdir() const { return workdir_; }  // physical
  const std::string& stderr_log() const { return stderr_log_; }

  // The library's set-up of the task; on resume the result is kept across it
  // and cut back to the journaled size. Then the journal is open for entries.
  JournalWriter set_up();
  // The result's size once set up: that of the last intact journaled answer.
  long long result_size() const { return journal_end_ ? journal_end_->result_size : 0; }
  // The bytes the result holds beyond the last intact journaled answer, as
  // the journal was read: a tail a kill left, or bytes written afterwards.
  long long unjournaled_bytes() const { return unjournaled_bytes_; }
  // Cuts those bytes off where nothing is set up: a finished run's result.
  void cut_unjournaled_bytes();

 private:
  // Absolute, as messages name it.
  std::string journal_path() const;
  // Decides from the journal what is done already, or refuses.
  void take_journal(JournalMode mode);
  // Throws, naming the run of another task the journal holds, unless a stop came while it was read.
  void refuse_other_task(JournalReader& journal, JournalMode mode);
  struct JournalScan;
  JournalScan scan_entries(JournalReader& journal, ResultCheck& check) const;
  // Takes the result's lock and its owner note, or refuses while the result
  // belongs to another work folder's run, finished or not.
  void own_result(const std::filesystem::path& note);

  SrvLibrary& srv_;
  std::string task_text_;
  TaskParams task_;
  GridCounts grid_;
  HeldLock lock_;
  HeldLock owner_;  // the owner note, locked while this host runs
  std::string workdir_;
  std::string result_;
  std::string set_aside_;
  std::string task_note_;
  std::string stderr_log_;
  // Where the journal's intact entries end, and the result with them.
  struct JournalEnd {
    std::size_t kept_length;
    long long result_size;
  };
  std::optional<JournalEnd> journal_end_;  // empty when starting afresh
  PortionBits done_;
  long long journaled_count_ = 0;
  long long unjournaled_bytes_ = 0;
  bool stopped_ = false;
};

}  // namespace tarq

#endif
