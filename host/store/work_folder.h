// What a work folder holds, read without taking its lock: a host may be
// appending to it meanwhile, so what is read is a moment's picture, never a
// reason to change anything.
#ifndef TARQ_WORK_FOLDER_H
#define TARQ_WORK_FOLDER_H

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "store/journal.h"
#include "tarq.h"

namespace tarq {

// Where a run keeps its state, inside its work folder.
constexpr char kJournalName[] = "journal";
constexpr char kLockName[] = "lock";
constexpr char kStderrLogName[] = "worker-stderr.log";
// The job ids of a Slurm run's arrays, one a line, appended as each is submitted.
constexpr char kSlurmJobsName[] = "slurm-jobs";
// Written by a run that ended before its task was done: how, and why.
constexpr char kRunStateName[] = "state";
// Beside the result: the work folder whose run the result belongs to.
constexpr char kOwnerNoteName[] = "result.dat.owner";

// The owner note's text: the work folder's path, then its identity, which a
// rename keeps, so that a folder moved beside its result still knows it.
struct OwnerNote {
  std::string workdir;
  std::string identity;  // empty in a note of an earlier host
};
OwnerNote read_owner_note_text(const std::string& text);
std::string owner_note_text(const std::string& workdir);
// A folder's identity while it exists: its device and inode, "DEV:INO"; "" when it cannot be seen.
std::string folder_identity(const std::filesystem::path& folder);
// Whether the note names the folder at workdir, under its path or, once moved, by its identity.
bool names_folder(const OwnerNote& note, const std::filesystem::path& workdir);
// The work folder beside `work` (in its parent) that the note's identity
// names and that holds a journal: the owner, moved there. Nothing when none does.
std::optional<std::filesystem::path> moved_owner(const OwnerNote& note, const std::filesystem::path& work);
// Beside the result: its task's text, one line, so that the result's task is
// known where the result is, without the library's bytes changed.
constexpr char kTaskNoteName[] = "result.dat.task";

// The journal at that path, its header read and its entries to be read on;
// an empty journal when there is none. Throws std::runtime_error when it is
// there but cannot be read, or is not a regular file (a link, a FIFO that
// would hang the read, a folder). stop_asked as for JournalReader.
JournalReader read_journal(const std::filesystem::path& journal, const std::function<bool()>& stop_asked = {});

// The result file's size in bytes; 0 when there is none.
// Throws std::runtime_error when it is there but its size cannot be seen.
long long read_result_size(const std::filesystem::path& result);

// How a run that ended early ended: "failed" or "interrupted", and why.
struct RunState {
  std::string how;
  std::string why;
};
// The state file's text: one line, "HOW\tWHY".
std::string run_state_text(const RunState& state);
// The state file at that path; nothing when there is none or it says nothing.
std::optional<RunState> read_run_state(const std::filesystem::path& path);
// Makes the state file say nothing, in room enough for what a run's end
// writes over it, so that a full disk that ended the run lets it be said.
void keep_room_for_run_state(const std::filesystem::path& path);
// Writes state over that room; throws as write_whole_file does.
void write_run_state(const std::filesystem::path& path, const RunState& state);

// While it lives, a process that ends by exit() (the library's fatal
// failure) writes state into the file at path as it goes.
class RunStateAtExit {
 public:
  RunStateAtExit(const std::filesystem::path& path, const RunState& state);
  ~RunStateAtExit();
  RunStateAtExit(const RunStateAtExit&) = delete;
  RunStateAtExit& operator=(const RunStateAtExit&) = delete;
};

// The pid a running host wrote into the lock file at that path, when a host
// holds its lock now, on this machine or, by its heartbeat, on another (0
// when it holds it and has not written it yet); nothing when no host does.
// Never keeps the lock: it is tried on an open of its own and let go at
// once, so a host starting meanwhile does not notice.
std::optional<long> host_holding_lock(const std::filesystem::path& lock);

// The grid of a task text as the library derives it, or nothing where the library refuses it.
std::optional<GridCounts> task_grid(const std::string& text, TaskParams& task);

struct WorkFolderState {
  bool has_task = false;
  std::string task;
  long long entries = 0;
  long long result_size = 0;
};

// The journal and the result's size of the work folder at `work`.
WorkFolderState read_work_folder(const std::filesystem::path& work);

}  // namespace tarq

#endif
