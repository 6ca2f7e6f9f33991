/*
 * Holds a lock file by flock on this machine and by a dated holder line towards others. try_take()
 * wins the flock, reads the file and gives up if it names another machine with a fresh heartbeat.
 * The Attempt then goes to hold(), which writes the caller's text and the holder line and starts a
 * thread that rewrites both until stop(). path_, fd_ and text_ are set before that thread starts
 * and not changed after, so mutex_ has just stopping_ to guard.
 */
#include "store/host_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "store/plain_files.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

constexpr double kStaleSeconds = 300;
// A host killed a moment ago may leave the flock held by a worker it was
// starting, until that child's exec closes it: a few milliseconds. flock
// cannot be waited on with a deadline, so the wait is a few short retries.
constexpr auto kLockPatience = std::chrono::seconds(2);
constexpr auto kLockRetry = std::chrono::milliseconds(10);

// Wall-clock time, since heartbeats are compared between machines, whose steady clocks share no
// starting point.
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first word of a small system file, or "unknown".
std::string first_word_of(const char* path) {
  std::optional<std::string> text = read_whole_file(path);
  std::istringstream words(text.value_or(""));
  std::string word;
  return words >> word ? word : "unknown";
}

constexpr char kHolderWord[] = "holder ";

std::string text_of(const Fd& fd, const fs::path& path) {
  char text[8192];
  return std::string(text, read_some(fd, text, sizeof text, "cannot read the lock file " + path.string(), 0));
}

// The holder line of a lock file's text, and the rest apart.
std::pair<std::string, std::string> holder_line_apart(std::string_view text) {
  std::string rest, holder;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a break ends at the text's size; start then passes that size, which ends
    // the loop.
    std::size_t end = std::min(text.size(), text.find('\n', start));
    std::string_view line = text.substr(start, end - start);
    if (line.substr(0, sizeof kHolderWord - 1) == kHolderWord) {
      holder = std::string(line);
    } else {
      rest += std::string(line) + "\n";
    }
    start = end + 1;
  }
  return {holder, rest};
}

// The holder of another machine with a heartbeat younger than the stale time.
bool alive_elsewhere(const LockHolder& holder, double now) {
  // A heartbeat ahead of this clock gives a negative age and counts as fresh. A holder on this
  // machine is left to the flock.
  return holder.machine != this_host().machine && now - holder.heartbeat < lock_stale_seconds();
}

}  // namespace

double lock_stale_seconds() {
  const char* given = std::getenv("TARQ_LOCK_STALE_SECONDS");
  if (given == nullptr || *given == '\0') return kStaleSeconds;
  char* end = nullptr;
  double seconds = std::strtod(given, &end);
  // Written as a negation so that NaN is refused too; text after the number, as in "30s", fails
  // the first test.
  if (*end != '\0' || !(seconds > 0))
    throw std::runtime_error(std::string("TARQ_LOCK_STALE_SECONDS must be a number of seconds above 0, not '") +
                             given + "'");
  return seconds;
}

LockHolder this_host() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return LockHolder{static_cast<long>(::getpid()), *name != '\0' ? name : "unknown", first_word_of("/etc/machine-id"),
                    first_word_of("/proc/sys/kernel/random/boot_id"), seconds_now()};
}

std::string lock_holder_line(const LockHolder& h) {
  char beat[32];
  // Three decimals are printed even when zero: 1766630000.25 becomes "1766630000.250", as long as
  // the beats before and after it.
  std::snprintf(beat, sizeof beat, "%.3f", h.heartbeat);
  return kHolderWord + std::string("pid=") + std::to_string(h.pid) + " host=" + h.host + " machine=" + h.machine + " boot=" + h.boot +
         " heartbeat=" + beat;
}

std::optional<LockHolder> parse_lock_holder(std::string_view line) {
  LockHolder h;
  int fields = 0;
  if (line.substr(0, sizeof kHolderWord - 1) != kHolderWord) return std::nullopt;
  std::istringstream words{std::string(line.substr(sizeof kHolderWord - 1))};
  for (std::string word; words >> word;) {
    std::size_t equals = word.find('=');
    if (equals == std::string::npos) return std::nullopt;
    std::string name = word.substr(0, equals), value = word.substr(equals + 1);
    // Stays null for the text fields; for pid and heartbeat it must reach the value's end, so
    // "pid=12x" is refused, and so is an empty "pid=".
    char* end = nullptr;
    if (name == "pid") h.pid = std::strtol(value.c_str(), &end, 10);
    if (name == "heartbeat") h.heartbeat = std::strtod(value.c_str(), &end);
    if (end != nullptr && (*end != '\0' || value.empty())) return std::nullopt;
    if (name == "host") h.host = value;
    if (name == "machine") h.machine = value;
    if (name == "boot") h.boot = value;
    // Unknown names are passed over uncounted, and a line cut off before its heartbeat comes to 4
    // and is refused below.
    fields += name == "pid" || name == "host" || name == "machine" || name == "boot" || name == "heartbeat";
  }
  if (fields != 5) return std::nullopt;
  return h;
}

std::string holder_text(const LockHolder& h) {
  std::string text = "pid " + std::to_string(h.pid);
  if (h.machine != this_host().machine) text += " on " + h.host + " (machine " + h.machine + ")";
  return text;
}

bool held_elsewhere(std::string_view text) {
  std::optional<LockHolder> holder = parse_lock_holder(holder_line_apart(text).first);
  return holder && alive_elsewhere(*holder, seconds_now());
}

HeldLock::Attempt HeldLock::try_take(const fs::path& path) {
  refuse_unless_plain_file(path);
  Attempt a;
  a.path = path;
  a.fd = open_regular(path, O_RDWR | O_CREAT);
  if (!a.fd.open()) {
    int error = errno;
    refuse_unless_plain_file(path);  // in its words, when a file was planted meanwhile
    fail("cannot open the lock file " + path.string(), error);
  }
  auto give_up = std::chrono::steady_clock::now() + kLockPatience;
  a.taken = true;
  while (::flock(a.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) fail("cannot lock " + path.string());
    if (std::chrono::steady_clock::now() >= give_up) {
      a.taken = false;
      break;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  // Read even when the flock was not won, so that the caller can name the holder.
  auto [holder, rest] = holder_line_apart(text_of(a.fd, path));
  a.text = rest;
  a.holder = parse_lock_holder(holder);
  // With the flock won, a holder on this machine has let go whatever its heartbeat says, so its
  // age is not looked at.
  if (!a.taken || !a.holder || a.holder->machine == this_host().machine) return a;
  double now = seconds_now();
  if (alive_elsewhere(*a.holder, now)) {
    a.taken = false;
    return a;
  }
  std::fprintf(stderr, "tarq-host: the lock %s names %s, whose heartbeat stopped %s s ago (stale after %s s): "
               "taking it over\n", path.c_str(), holder_text(*a.holder).c_str(),
               seconds_text(now - a.holder->heartbeat).c_str(), seconds_text(lock_stale_seconds()).c_str());
  return a;
}

HeldLock::Attempt HeldLock::taken(Fd fd, const fs::path& path) {
  Attempt a;
  a.fd = std::move(fd);
  a.path = path;
  a.taken = true;
  return a;
}

// The first beat runs on the caller's thread, so a file that cannot be written throws here, before
// the heartbeat thread exists. If the old text had 200 bytes and the new has 150, the cut removes
// the last 50.
void HeldLock::hold(Attempt&& taken, const std::string& text) {
  path_ = taken.path;
  fd_ = std::move(taken.fd);
  text_ = text;
  // Written over the old text, then cut to length: never empty to a reader elsewhere.
  truncate_to(fd_, static_cast<off_t>(beat()), "cannot write " + path_.string());
  thread_ = std::thread([this] {
    // At the default 300 s this is a beat every 30 s, so several may be late before another
    // machine calls the lock stale.
    auto every = std::chrono::duration<double>(lock_stale_seconds() / 10);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, every, [this] { return stopping_; })) {
      // An exception leaving the thread's function would end the whole process.
      try {
        beat();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tarq-host: %s; another machine may take the lock over\n", e.what());
        return;
      }
    }
  });
}

// The heartbeat's text keeps its length, so it is written over the last
// without the file ever being empty to a reader elsewhere.
std::size_t HeldLock::beat() {
  // text_ has to end in a line break, or the holder line would join its last line and not be
  // recognised.
  std::string text = text_ + lock_holder_line(this_host()) + "\n";
  write_all(fd_, text, "cannot write the heartbeat of the lock " + path_.string(), 0);
  return text.size();
}

void HeldLock::stop() {
  {
    // Set under the mutex so that the change cannot fall between the thread's test of stopping_
    // and its sleep, where the notify would be lost. The join below waits out a beat in progress;
    // without a hold() there is no thread to join.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarq
