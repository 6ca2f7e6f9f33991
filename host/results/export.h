// A finished result exported, the format by the target's extension: .nc
// (NetCDF-4, CF), .npy (with a .json sidecar naming the task) or .csv
// (with the same sidecar).
#ifndef TARQ_EXPORT_H
#define TARQ_EXPORT_H

#include <string>
#include <vector>

namespace tarq {

// The files an export to target writes: target, and its sidecar if it has one.
std::vector<std::string> export_files(const std::string& target);

// Throws InputRefused naming the target when its extension names no format,
// or when it or its sidecar would be written over the result or its
// journal (the same files under any name), a folder, device or FIFO, or
// lies in a folder that is missing or not writable.
void check_export_target(const std::string& result, const std::string& journal, const std::string& target);

struct Exported {
  long long roots = 0;   // distinct: one a column, and every other root of a column with more
  long long lines = 0;   // root lines read
  long long copies = 0;  // of those, copies on faces another cube keeps
  std::vector<std::string> files;
};

// Writes the finished result at result, read through the journal in
// workdir ("": the one beside it), into target: to drafts beside the
// files, which are renamed over them once whole, saying on stderr when one
// replaces a file that was there. Progress goes to stderr on long exports.
Exported export_result(const std::string& result, const std::string& workdir, const std::string& target,
                       const std::string& version);

}  // namespace tarq

#endif
