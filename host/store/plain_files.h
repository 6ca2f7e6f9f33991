// The host's own files (result, journal, locks, logs, pictures) are used
// only as regular files of their own: never through a symbolic link, never
// a FIFO that would hang a read, a device or a folder.
#ifndef TARQ_PLAIN_FILES_H
#define TARQ_PLAIN_FILES_H

#include <sys/types.h>

#include <string>

namespace tarq {

// What a file of this mode is, in words: "a folder", "a FIFO", ...
std::string file_kind(mode_t mode);

// Throws std::runtime_error naming path and what it is unless path is
// absent or a regular file; a symbolic link is refused, whatever it names.
void refuse_unless_plain_file(const std::string& path);

}  // namespace tarq

#endif
