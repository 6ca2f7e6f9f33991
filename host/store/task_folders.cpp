/*
 * Turns a task's text into a folder name by way of its parsed values, and finds the folders that
 * hold runs. Comparing tasks and choosing the default work folder both rest on task_folder_name,
 * so a change to the name's form would part finished runs from their tasks.
 */
#include "store/task_folders.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "store/work_folder.h"
#include "tarq.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// Shortest round trip: the text reads back as the very value, and nothing
// longer does. Digits, '-', '.', 'e' and '+' only, which every file system takes.
std::string exact_text(double v) {
  // Room for any double: the longest shortest forms, such as -2.2250738585072014e-308, take 24
  // characters, so to_chars cannot run out.
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

bool holds_a_run(const fs::path& work) {
  std::error_code error;
  // symlink_status does not follow links, so a link named as the journal or the lock does not
  // count; a failed look counts as not there.
  return fs::is_regular_file(fs::symlink_status(work / kJournalName, error)) ||
         fs::is_regular_file(fs::symlink_status(work / kLockName, error));
}

}  // namespace

std::optional<std::string> task_folder_name(const std::string& task) {
  TaskParams t;
  if (read_task_text(task.c_str(), t) < 8) return std::nullopt;
  std::string name;
  for (double v : {t.a1, t.a2, t.b1, t.b2, t.c1, t.c2, t.step}) name += exact_text(v) + "_";
  return name + std::to_string(t.cubesize);
}

bool same_task(const std::string& a, const std::string& b) {
  // Equal texts are one task even where no values can be read from them; differing ones must both
  // be readable.
  if (a == b) return true;
  std::optional<std::string> first = task_folder_name(a), second = task_folder_name(b);
  return first && second && *first == *second;
}

std::string default_workdir(const std::string& task) {
  // value() throws std::bad_optional_access for a text without eight values, so check the text
  // first.
  return (fs::path(kRunsFolder) / task_folder_name(task).value() / "host").string();
}

std::vector<fs::path> run_folders(const fs::path& runs) {
  std::vector<fs::path> found;
  if (holds_a_run(runs / "host")) found.push_back(runs / "host");
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(runs, error)) {
    fs::path work = entry.path() / "host";
    // The entry named "host" is runs/host, already looked at above; here it would be searched for
    // a host/host.
    if (entry.path().filename() != "host" && entry.is_directory(error) && holds_a_run(work)) found.push_back(work);
  }
  // Sorting starts after runs/host when that was found, so it stays first whatever the other names
  // are; directory order is unspecified.
  std::sort(found.begin() + (found.empty() || found[0] != runs / "host" ? 0 : 1), found.end());
  return found;
}

}  // namespace tarq
