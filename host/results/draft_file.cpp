/*
 * Output is built under a temporary name and takes its target's name in one rename, so whoever
 * opens the target finds the old file or the whole new one. A DraftFile goes from construction
 * through hold(), where no library locks the file, to writing, sync() and move_to(); the sync has
 * to come before the move. path_ carries the ownership: while it is not empty, the destructor
 * unlinks that file. clear_drafts and check_target do their work before a draft is made.
 */
#include "results/draft_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace tarq {

std::string folder_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

std::string temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return std::string(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp") + "/";
}

DraftFile::DraftFile(const std::string& prefix) : path_(prefix + "XXXXXX") {
  // mkstemp writes the characters it chose over the X's in path_ itself, which from then on is the
  // file's real name.
  fd_.reset(mkstemp(path_.data()));
  if (!fd_.open()) {
    // Saved first, since clearing the path and building the message may change errno.
    int error = errno;
    path_.clear();
    fail("cannot make a file in " + folder_of(prefix), error);
  }
  // The umask can only be read by setting it, so it is put back at once. mkstemp makes the file
  // 0600; under a umask of 022 it becomes 0666 & ~022 = 0644.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_.get(), 0666 & ~mask);
}

void DraftFile::hold() const {
  // The lock belongs to this open of the file, so the one clear_drafts tries through its own open
  // fails, even within the same process.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) fail("cannot lock " + path_);
}

// Seconds: a draft is held within microseconds of being made.
constexpr long kYoungestLeftBehind = 2;

void clear_drafts(const std::string& prefix) {
  std::string folder = folder_of(prefix), start = prefix.substr(folder.size());
  std::error_code error;
  // A folder that cannot be opened sets error and gives an empty range, so the loop does not run.
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    // mkstemp's six characters are letters and digits.
    if (name.size() != start.size() + 6 || name.compare(0, start.size(), start) != 0 ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(start.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
      continue;
    Fd draft = open_regular(entry.path(), O_RDONLY);
    // Held by the process drawing it, or made a moment ago and not yet held: not a draft left behind.
    if (!draft.open() || ::flock(draft.get(), LOCK_EX | LOCK_NB) != 0 ||
        std::time(nullptr) - status_of(draft, "cannot see " + entry.path().string()).st_mtime < kYoungestLeftBehind)
      continue;
    ::unlink(entry.path().c_str());
  }
}

DraftFile::~DraftFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

void DraftFile::write_all(const char* data, std::size_t size) const {
  // Qualified, as the member of the same name hides the free function.
  tarq::write_all(fd_, std::string_view(data, size), "cannot write " + path_);
}

void DraftFile::sync() const {
  // By its name: a library that wrote it may have made the file anew there.
  Fd written = open_to_read(path_);
  if (!written.open()) fail("cannot write " + path_);
  sync_data(written, "cannot write " + path_);
}

void DraftFile::move_to(const std::string& target) {
  if (std::rename(path_.c_str(), target.c_str()) != 0) fail("cannot move " + path_ + " to " + target);
  // The draft's name is given up here, so that the destructor has nothing to unlink.
  path_.clear();
}

bool has_extension(const std::string& name, const std::string& extension) {
  // The length test keeps the subtraction below from reaching before the start of a short name.
  return name.size() >= extension.size() &&
         std::equal(extension.begin(), extension.end(), name.end() - static_cast<std::ptrdiff_t>(extension.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

void check_target(const std::string& target, const std::string& what,
                  const std::vector<std::pair<std::string, std::string>>& keep) {
  // The file is moved over its place by rename: a symbolic link there is
  // replaced, not followed, and so is never a file it names.
  struct stat there;
  if (::lstat(target.c_str(), &there) == 0) {
    if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode))
      throw std::runtime_error("will not write " + what + " over " + target + ", which is " + file_kind(there.st_mode) +
                               ", not a regular file");
    // Device and inode tell the same file under a hard link or another path; a kept file that does
    // not exist matches nothing.
    for (const auto& [path, name] : keep) {
      struct stat kept;
      if (!S_ISLNK(there.st_mode) && ::stat(path.c_str(), &kept) == 0 && kept.st_dev == there.st_dev &&
          kept.st_ino == there.st_ino)
        throw std::runtime_error("will not write " + what + " over " + target + ": it is " + name + " " + path +
                                 " itself");
    }
  } else if (errno != ENOENT) {
    throw std::runtime_error("cannot see " + target + ": " + std::strerror(errno));
  }
  // A missing folder makes lstat report ENOENT too, and is caught here. Making the draft and
  // renaming it need write permission on the folder, not on the target.
  std::string folder = folder_of(target);
  if (::access(folder.c_str(), W_OK) != 0)
    throw std::runtime_error("cannot make a file in " + folder + ": " + std::strerror(errno));
}

}  // namespace tarq
