/*
 * Judges a path by lstat and own_file_error, and turns what is wrong into an exception whose
 * message tells the user what stands there and what to do.
 */
#include "store/plain_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarq {

void refuse_unless_plain_file(const std::string& path) {
  // lstat looks at a symbolic link itself; stat would follow it, and take a dangling one for an
  // absent file.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw std::runtime_error("cannot see " + path + ": " + std::strerror(errno));
  }
  int error = own_file_error(st);
  // Told apart first because a file with several names is still regular by its mode, so the
  // message below, which names only the kind, would not explain the refusal.
  if (error == EMLINK)
    throw std::runtime_error(path + " is one of " + std::to_string(st.st_nlink) +
                             " names of a file (hard links), whose others a write here would change; "
                             "tarq-host uses it only as a file of its own: move it away to go on");
  if (error != 0)
    throw std::runtime_error(path + " is " + file_kind(st.st_mode) +
                             "; tarq-host uses it only as a regular file: move it away to go on");
}

}  // namespace tarq
