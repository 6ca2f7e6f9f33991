/*
 * Reads and writes the small files around a run: journal, result size, state, lock and owner note.
 * Readers take absence as an ordinary answer and mostly throw on other failures. The state file
 * has two writers, a direct one and an exit handler armed through RunStateAtExit, which share one
 * text form that read_run_state takes apart again. Owner notes know a folder by path or by device
 * and inode, which lets moved_owner find one that was renamed.
 */
#include "store/work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "store/host_lock.h"
#include "store/plain_files.h"
#include "sys/posix.h"
#include "tarq.h"

namespace tarq {

namespace fs = std::filesystem;

JournalReader read_journal(const fs::path& journal, const std::function<bool()>& stop_asked) {
  std::string name = fs::absolute(journal).string();
  Fd fd = open_regular(journal, O_RDONLY);
  if (!fd.open()) {
    // Saved at once, since the lstat in refuse_unless_plain_file may overwrite errno. That call
    // throws the clearer message for a link or a folder; for a plain file it returns, and the
    // open's own error is reported.
    int error = errno;
    if (error == ENOENT) return JournalReader(std::string_view(), stop_asked);
    refuse_unless_plain_file(journal);
    fail("cannot read the journal " + name, error);
  }
  return JournalReader(std::move(fd), name, stop_asked);
}

long long read_result_size(const fs::path& result) {
  std::error_code error;
  // A file that vanishes between the two calls sets error and throws, rather than passing for size
  // 0.
  long long size = fs::exists(result) ? static_cast<long long>(fs::file_size(result, error)) : 0;
  if (error) throw std::runtime_error("cannot see the result file " + result.string() + ": " + error.message());
  return size;
}

std::string run_state_text(const RunState& state) {
  // A newline or tab in why would break the one-line form, so each becomes a space. how is written
  // as it is and must hold neither.
  std::string why = state.why;
  for (char& c : why)
    if (c == '\n' || c == '\t') c = ' ';
  return state.how + "\t" + why + "\n";
}

std::optional<RunState> read_run_state(const fs::path& path) {
  std::optional<std::string> text = read_whole_file(path, false);
  if (!text) return std::nullopt;
  // Only the first line counts: "failed\tdisk full\n" gives "failed" and "disk full", while the
  // newlines keep_room_for_run_state writes give an empty line, hence nothing.
  std::string line = text->substr(0, text->find('\n'));
  std::size_t tab = line.find('\t');
  if (tab == 0 || line.empty()) return std::nullopt;
  if (tab == std::string::npos) return RunState{line, ""};
  return RunState{line.substr(0, tab), line.substr(tab + 1)};
}

namespace {

// The longest state kept whole where the disk is full; a longer one is written as far as it can be.
constexpr std::size_t kRunStateRoom = 4096;

// What RunStateAtExit writes: set before armed, read by the handler at exit.
std::string state_at_exit_path, state_at_exit_text;
std::atomic<bool> state_at_exit_armed{false};

void write_state_at_exit() {
  // The exchange disarms as it tests, so one arming leads to one write at most.
  if (!state_at_exit_armed.exchange(false)) return;
  try {
    write_whole_file(state_at_exit_path, state_at_exit_text);
  } catch (const std::runtime_error&) {
    // Nothing more can be said at exit.
  }
}

}  // namespace

void keep_room_for_run_state(const fs::path& path) { write_whole_file(path, std::string(kRunStateRoom, '\n')); }

void write_run_state(const fs::path& path, const RunState& state) { write_whole_file(path, run_state_text(state)); }

RunStateAtExit::RunStateAtExit(const fs::path& path, const RunState& state) {
  // A static, so the handler is registered once per process however many objects are made;
  // unarmed, it does nothing.
  static bool registered = std::atexit(write_state_at_exit) == 0;
  (void)registered;
  // Made absolute so that a later change of the working directory does not move the file. The
  // strings are set before the flag, as the handler reads them once it sees it. They are shared by
  // the whole process, so only one object may live at a time: a second would replace the first's
  // state, and the end of either disarms both.
  state_at_exit_path = fs::absolute(path).string();
  state_at_exit_text = run_state_text(state);
  state_at_exit_armed = true;
}

RunStateAtExit::~RunStateAtExit() { state_at_exit_armed = false; }

std::optional<long> host_holding_lock(const fs::path& lock) {
  Fd fd = open_regular(lock, O_RDONLY);
  if (!fd.open()) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open the lock file " + lock.string());
  }
  // A shared lock is refused only while someone holds an exclusive one, so two processes looking
  // at the same moment do not take each other for a host. LOCK_NB makes the try return at once.
  bool held_here = ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0;
  if (held_here && errno != EWOULDBLOCK) fail("cannot try the lock of " + lock.string());
  if (!held_here) ::flock(fd.get(), LOCK_UN);
  char text[4096] = {};
  // One byte less than the array is read, so the text stays zero-terminated for strtol.
  std::size_t n = read_some(fd, text, sizeof text - 1, "cannot read the lock file " + lock.string(), 0);
  // A free lock here does not settle it: the text may still show a host on another machine.
  if (!held_here && !held_elsewhere(std::string_view(text, n))) return std::nullopt;
  return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

OwnerNote read_owner_note_text(const std::string& text) {
  std::size_t end = text.find('\n');
  OwnerNote note{text.substr(0, end), ""};
  // For "/a/run\n5:77\n" the newlines are at 6 and 11, so 11 - 6 - 1 = 4 characters, "5:77", are
  // taken. Without a second newline the count is huge and substr takes the rest.
  if (end != std::string::npos) note.identity = text.substr(end + 1, text.find('\n', end + 1) - end - 1);
  return note;
}

std::string owner_note_text(const std::string& workdir) {
  return workdir + "\n" + folder_identity(workdir) + "\n";
}

std::string folder_identity(const fs::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool names_folder(const OwnerNote& note, const fs::path& workdir) {
  if (note.workdir == workdir.string()) return true;
  // An empty identity must not match: folder_identity gives "" for a folder it cannot see, which
  // would equal that of an old note.
  return !note.identity.empty() && note.identity == folder_identity(workdir);
}

std::optional<fs::path> moved_owner(const OwnerNote& note, const fs::path& work) {
  if (note.identity.empty()) return std::nullopt;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(work.parent_path(), error)) {
    if (entry.path() == work || !entry.is_directory(error)) continue;
    struct stat st;
    // The identity alone is not enough, a journal must be there too; lstat accepts whatever bears
    // that name, even a dangling link.
    if (folder_identity(entry.path()) == note.identity && ::lstat((entry.path() / kJournalName).c_str(), &st) == 0)
      return entry.path();
  }
  return std::nullopt;
}

std::optional<GridCounts> task_grid(const std::string& text, TaskParams& task) {
  // task is filled by the read, so it may be changed even when nothing is returned.
  if (read_task_text(text.c_str(), task) < 8) return std::nullopt;
  std::optional<GridCounts> grid = derive_grid(task);
  if (!grid || !portion_texts_fit(task, *grid)) return std::nullopt;
  return grid;
}

WorkFolderState read_work_folder(const fs::path& work) {
  JournalReader journal = read_journal(work / kJournalName);
  JournalEntry entry{};
  // Read to the end for the count alone: entries() counts only the entries next() has given.
  while (journal.next(entry)) {
  }
  // weakly_canonical accepts a path whose last parts do not exist, so a folder without a result
  // gives size 0.
  return {journal.has_task(), journal.task(), journal.entries(),
          read_result_size(fs::weakly_canonical(work / kResultFilePath))};
}

}  // namespace tarq
