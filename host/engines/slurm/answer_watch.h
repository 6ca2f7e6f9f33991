// Finds the answer batches of a Slurm run as they land in their folder: by the
// names inotify gives, where it sees every file the folder gets (a local
// file system), and by reading the whole folder at each look where it may
// not (a network file system, where another machine's writes raise no
// event on this one; inotify unavailable; its queue overflowed). Reading a
// folder of 100,000 entries costs some 50 ms of the kernel's time, which
// the events spare each wake and each look.
#ifndef TARQ_ANSWER_WATCH_H
#define TARQ_ANSWER_WATCH_H

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sys/posix.h"

namespace tarq {

class AnswerWatch {
 public:
  explicit AnswerWatch(std::filesystem::path answers);

  // The descriptor to poll for new files; -1 when there are no events.
  int fd() const { return inotify_.get(); }
  // Whether every file landing raises an event here, so that the folder need not be read.
  bool sees_every_file() const { return complete_; }
  // The batches that landed since the last call, by name, in order, each
  // named once; at a look, on a folder the events may miss, the folder is
  // read for them.
  std::vector<std::string> landed(bool at_look);

 private:
  void read_events();

  std::filesystem::path answers_;
  Fd inotify_;
  bool complete_ = false;    // inotify sees every file of this file system
  bool overflowed_ = false;  // events were lost: the folder is read once
  std::set<std::string> named_;  // by events, since the last call
  std::set<std::string> given_;  // by landed(), ever
};

}  // namespace tarq

#endif
