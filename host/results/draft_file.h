// A file of a name nobody can guess, made beside its target (or in the
// temporary folder) and removed again unless moved over the target whole:
// no planted file or symlink is ever written through, and a failure leaves
// nothing that looks like the finished file.
#ifndef TARQ_DRAFT_FILE_H
#define TARQ_DRAFT_FILE_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "sys/posix.h"

namespace tarq {

// Between a picture's name and the six characters that make its draft's:
// "p.png.tarq-draft-VAHorA", of a name no other program gives a file.
constexpr char kDraftMark[] = ".tarq-draft-";

class DraftFile {
 public:
  // Made as "<prefix>XXXXXX" with the permissions any new file would get.
  explicit DraftFile(const std::string& prefix);
  ~DraftFile();
  DraftFile(const DraftFile&) = delete;
  DraftFile& operator=(const DraftFile&) = delete;

  const std::string& path() const { return path_; }
  const Fd& fd() const { return fd_; }
  // Locks it while it lives, so that clear_drafts leaves it alone. Not for
  // a file a library locks itself (NetCDF-4's HDF5 does).
  void hold() const;

  // Through the descriptor mkstemp opened, never by name again.
  void write_all(const char* data, std::size_t size) const;
  // Its bytes on disk, so that no crash leaves an empty file under the target's name.
  void sync() const;
  // rename replaces whatever is at target, a symlink included, without following it.
  void move_to(const std::string& target);

 private:
  std::string path_;
  Fd fd_;
};

// Removes the drafts "<prefix>XXXXXX" that no DraftFile holds() and that
// are older than a moment: those a process killed while it drew (kill -9,
// a power cut) left behind.
void clear_drafts(const std::string& prefix);

// The folder a path lies in, with its slash: "." for a bare name.
std::string folder_of(const std::string& path);
// $TMPDIR when it is an absolute path, else /tmp, with a slash.
std::string temp_folder();

// Whether a file's name ends in the extension given, in any case: ".PNG" is ".png".
bool has_extension(const std::string& name, const std::string& extension);

// Throws std::runtime_error naming target when a file written there would
// destroy something: one of `keep` (the same file under any name), a
// folder, device or FIFO, or a place in a folder that is missing or not
// writable. A symbolic link may stand there: it is replaced, never followed.
// `what` names the file to be made: "the picture", "the export".
void check_target(const std::string& target, const std::string& what,
                  const std::vector<std::pair<std::string, std::string>>& keep);

}  // namespace tarq

#endif
