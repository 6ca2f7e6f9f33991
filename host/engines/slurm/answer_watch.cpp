#include "engines/slurm/answer_watch.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "engines/slurm/answer_files.h"

namespace tarq {

namespace {

// File systems whose every write passes through this machine's kernel,
// where inotify sees it; any other (NFS, FUSE such as sshfs, Lustre, GPFS,
// CIFS, one not known) may be written from elsewhere unseen.
constexpr long kLocalFileSystems[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0xF2F52010,  // f2fs
    0x2FC12FC1,  // zfs
};

bool on_local_file_system(const std::filesystem::path& folder) {
  struct statfs fs;
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  return std::find(std::begin(kLocalFileSystems), std::end(kLocalFileSystems), static_cast<long>(fs.f_type)) !=
         std::end(kLocalFileSystems);
}

}  // namespace

AnswerWatch::AnswerWatch(std::filesystem::path answers) : answers_(std::move(answers)) {
  inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // Without events (a full table) the folder is read at each look.
  if (inotify_.open() && inotify_add_watch(inotify_.get(), answers_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
    inotify_.reset();
  complete_ = inotify_.open() && on_local_file_system(answers_);
}

void AnswerWatch::read_events() {
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t got = ::read(inotify_.get(), buf, sizeof buf);
    if (got <= 0) {
      if (got < 0 && errno != EAGAIN && errno != EINTR) overflowed_ = true;  // read whole, as without events
      if (got < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) overflowed_ = true;
      if (event->len > 0 && is_answer_batch(event->name)) named_.insert(event->name);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

std::vector<std::string> AnswerWatch::landed(bool at_look) {
  if (inotify_.open()) read_events();
  std::vector<std::string> landed;
  if (overflowed_ || (at_look && !complete_)) {
    overflowed_ = false;
    landed = answer_batches(answers_);
  } else {
    landed.assign(named_.begin(), named_.end());
  }
  named_.clear();
  landed.erase(std::remove_if(landed.begin(), landed.end(),
                              [this](const std::string& name) { return !given_.insert(name).second; }),
               landed.end());
  return landed;
}

}  // namespace tarq
