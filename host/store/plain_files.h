// The host's own files (result, journal, locks, logs, pictures) are used
// only as regular files of their own: never through a symbolic link, never
// a FIFO that would hang a read, a device or a folder, and never a file of
// another name too, whose other name a write would change.
#ifndef TARQ_PLAIN_FILES_H
#define TARQ_PLAIN_FILES_H

#include <string>

#include "sys/posix.h"

namespace tarq {

// Throws std::runtime_error naming path and what it is unless path is
// absent or a file own_file_error allows; a symbolic link is refused,
// whatever it names.
void refuse_unless_plain_file(const std::string& path);

}  // namespace tarq

#endif
