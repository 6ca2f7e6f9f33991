// What a work folder holds, read without taking its lock: a host may be
// appending to it meanwhile, so what is read is a moment's picture, never a
// reason to change anything.
#ifndef TARQ_WORK_FOLDER_H
#define TARQ_WORK_FOLDER_H

#include <filesystem>

#include "journal.h"

namespace tarq {

// Where a run keeps its state, inside its work folder.
constexpr char kJournalName[] = "journal";
constexpr char kLockName[] = "lock";
constexpr char kStderrLogName[] = "worker-stderr.log";
// The job ids of a Slurm run's arrays, one a line, appended as each is submitted.
constexpr char kSlurmJobsName[] = "slurm-jobs";
// Beside the result: the work folder whose run the result belongs to.
constexpr char kOwnerNoteName[] = "result.dat.owner";

// The journal at that path replayed; an empty replay when there is none.
// Throws std::runtime_error when it is there but cannot be read, or is not a
// regular file (a link, a FIFO that would hang the read, a folder).
JournalReplay read_journal(const std::filesystem::path& journal);

// The result file's size in bytes; 0 when there is none.
// Throws std::runtime_error when it is there but its size cannot be seen.
long long read_result_size(const std::filesystem::path& result);

struct WorkFolderState {
  JournalReplay journal;
  long long result_size = 0;
};

// The journal and the result's size of the work folder at `work`.
WorkFolderState read_work_folder(const std::filesystem::path& work);

}  // namespace tarq

#endif
