// Where runs go when no --workdir is given: each task in a folder of its
// own under tarq-run/, named by the task's values, so that a sweep of tasks
// keeps every result and the same task finds its finished run again.
#ifndef TARQ_TASK_FOLDERS_H
#define TARQ_TASK_FOLDERS_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarq {

constexpr char kRunsFolder[] = "tarq-run";

// "-3_3_-6_6_0_1_0.01_50": the eight values as the library reads them, each
// in its shortest exact form, so that two spellings of one task ("0.010",
// "1e-2") name one folder and two tasks never share one. Nothing for a
// text the library does not read eight values from.
std::optional<std::string> task_folder_name(const std::string& task);

// Whether two task texts are one task: the same values, however written.
bool same_task(const std::string& a, const std::string& b);

// tarq-run/NAME/host for a task the library reads.
std::string default_workdir(const std::string& task);

// The work folders under runs that hold a run (a journal, or a host's lock
// file): runs/host, where runs went before they had folders of their own,
// and runs/*/host, in the order of their names.
std::vector<std::filesystem::path> run_folders(const std::filesystem::path& runs);

}  // namespace tarq

#endif
