// `run --dry-run`, and the time a run should take: the estimate of a run,
// with nothing loaded, made or written.
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "commands/commands.h"
#include "commands/engines.h"
#include "store/task_folders.h"
#include "store/work_folder.h"
#include "sys/write_speed.h"
#include "task/estimate.h"
#include "task/run_time.h"
#include "text/wording.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// hardware_concurrency returns 0 when the number is not known; that counts as one core.
int cores_here() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// The folder itself, or the nearest one above it that is there: where a
// result not yet made will be written, as far as its file system goes.
fs::path nearest_existing(fs::path folder) {
  // With an error code, a folder that cannot be looked at counts as not there instead of throwing.
  // The climb ends at the root at the latest, which has no relative part.
  std::error_code error;
  while (!fs::is_directory(folder, error) && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

double free_bytes(const fs::path& folder) {
  struct statvfs fs;
  if (statvfs(folder.c_str(), &fs) != 0)
    throw std::runtime_error("cannot read the free space of " + folder.string() + ": " + std::strerror(errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so space reserved
  // for root is left out. Multiplying as doubles avoids integer overflow.
  return static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
}

}  // namespace

std::vector<std::string> time_estimate_lines(const Options& o, const TaskParams& task, const GridCounts& grid,
                                             long long portions, double bytes, const std::string& folder) {
  // No more slots than cores, even if more jobs were asked for: scans sharing a core would make
  // the time per portion look longer than it is.
  int slots = std::min(o.jobs, cores_here());
  // The write mostly waits for the disk: it goes on beside the scans.
  std::future<WriteSpeed> writing = std::async(std::launch::async, measure_write_speed, folder, bytes,
                                               portions > 0 ? bytes / static_cast<double>(portions) : bytes);
  ScanSample sample = sample_scan(task, grid, slots);
  // Waits for the write test to end and rethrows here whatever it threw. Should the sampling above
  // throw first, the future's destructor still waits for the test.
  WriteSpeed write = writing.get();
  double speed = write.bytes_per_second;
  RunTime time = run_time(sample, portions, slots, bytes, speed, write.sync_seconds);
  // Read after both measurements, so the time they took counts as part of the start.
  time.start = std::chrono::duration<double>(std::chrono::steady_clock::now() - o.started).count();
  char each[32];
  // Seconds to milliseconds in three digits: 0.0125 s is shown as 12.5 ms.
  std::snprintf(each, sizeof each, "%.3g ms", sample.seconds_a_portion * 1000);
  std::vector<std::string> lines = {
      "about " + duration_text(time.seconds()) + " here: " + counted(portions, "portion", "portions") + " on " +
      counted(slots, "core", "cores") + " at " + each + " each (" + counted(sample.portions, "portion", "portions") +
      " sampled), " + bytes_text(bytes) + " written at " + (speed > 0 ? bytes_text(speed) + "/s" : "a speed not known")};
  std::string engine = engine_time_estimate(o, portions, grid.portionSize / 1e6, sample.seconds_a_portion);
  // The local engine has nothing to add and returns an empty text; Slurm adds a line for one array
  // element.
  if (!engine.empty()) lines.push_back(engine);
  return lines;
}

int commands::dry_run(const Options& o, const std::string& task, const std::string& workdir) {
  TaskParams params;
  std::optional<GridCounts> grid = task_grid(task, params);
  // The task must have passed check_task before; a task without a grid here is a mistake in the
  // program, not in its use, hence logic_error.
  if (!grid) throw std::logic_error("a checked task without a grid: " + task);
  fs::path work = fs::absolute(workdir).lexically_normal();
  fs::path result = (work / kResultFilePath).lexically_normal();
  // The result and its folders may not exist yet, so free space and write speed are taken at the
  // nearest folder above that does.
  fs::path existing = nearest_existing(result.parent_path());
  WorkFolderState state = fs::is_directory(work) ? read_work_folder(work) : WorkFolderState{};
  // What a run would do: only the portions its journal lacks, unless it starts over.
  long long recorded = state.has_task && same_task(state.task, task) && o.journal != JournalMode::kFresh
                           ? std::min<long long>(state.entries, grid->maxPortionNumber)
                           : 0;
  ResultEstimate estimate = estimate_result(params, *grid);
  // Scales the whole result to what is left, taking lines and bytes as evenly spread over the
  // portions. With 250 of 1000 recorded the share is 0.75, so 8 MB becomes 6 MB.
  double share = static_cast<double>(grid->maxPortionNumber - recorded) / grid->maxPortionNumber;
  estimate = ResultEstimate{grid->maxPortionNumber - recorded, estimate.root_lines * share, estimate.bytes * share};
  if (estimate.portions == 0)
    std::printf("tarq-host: all %s are recorded already: a run would say so and stop\n",
                counted(grid->maxPortionNumber, "portion", "portions").c_str());
  else
    std::printf("tarq-host: %s\n", estimate_text(estimate).c_str());
  // With no portion left there is nothing to time, and the sampling and the write test are
  // skipped.
  if (estimate.portions > 0)
    for (const std::string& line :
         time_estimate_lines(o, params, *grid, estimate.portions, estimate.bytes, existing.string()))
      std::printf("tarq-host: %s\n", line.c_str());
  // Compared with the bytes still to come, not those of the whole result. Too little space is only
  // reported here: the exit status stays 0.
  double free = free_bytes(existing);
  std::printf("tarq-host: %s free on the result's file system (%s)%s\n", bytes_in_full(free).c_str(),
              existing.c_str(), estimate.bytes > free ? ", too little: the run would be refused" : "");
  std::printf("work folder: %s\nresult: %s\n", work.c_str(), result.c_str());
  if (state.has_task)
    std::printf("the work folder holds a run of '%s' already: %s recorded\n", escaped_controls(state.task).c_str(),
                counted(state.entries, "portion", "portions").c_str());
  std::printf("a dry run: nothing was made or changed\n");
  return 0;
}

}  // namespace tarq
