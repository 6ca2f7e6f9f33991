// tarq-batch: many portions through one process, so that a host pays one
// process start for a whole stream of them. Portion texts come on stdin, one
// a line; each line gets exactly one frame on stdout, in the order read:
//
//   "tarq-batch SEQ BYTES\n" and BYTES bytes: the answer, byte for byte what
//       tarq-cli writes for that text (BYTES is 0 for a portion without roots);
//   "tarq-batch SEQ refused BYTES\n" and BYTES bytes: why the line is not a
//       text that can be scanned (no newline after the reason).
//
// SEQ is the line's number, counting from 1, and BYTES a count of bytes, both
// in plain decimal. Each frame is written whole as soon as its portion is
// done, nothing held back, so a host may wait for it before the next line.
//
// A line is read as tarq-cli reads its stdin, newline included. So an empty
// or blank line is refused as tarq-cli refuses an empty text. Also refused:
// a line longer than any portion text (over kPortionTextCapacity - 1 bytes
// with its newline), skipped up to its newline; and a last line without a
// newline, which may be a text cut short (a portion number that lost its
// last digits reads as another portion).
//
// Arguments are ignored. Exit status 0 at the end of stdin; 1, with one line
// on stderr, when stdin cannot be read or stdout cannot be written. Nothing
// else is written on stderr.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "output.h"
#include "scan.h"
#include "tarq.h"

namespace {

constexpr std::size_t kMostLineBytes = tarq::kPortionTextCapacity - 1;

enum class LineRead { kLine, kTooLong, kUnterminated, kEnd, kError };

// The next line of in, its newline included, in line (of which no more than
// kMostLineBytes are kept).
LineRead read_line(std::FILE* in, std::string& line) {
  line.clear();
  bool too_long = false;
  int c;
  while ((c = getc_unlocked(in)) != EOF) {
    if (line.size() < kMostLineBytes)
      line.push_back(static_cast<char>(c));
    else
      too_long = true;
    if (c == '\n') return too_long ? LineRead::kTooLong : LineRead::kLine;
  }
  if (std::ferror(in)) return LineRead::kError;
  if (too_long) return LineRead::kTooLong;
  return line.empty() ? LineRead::kEnd : LineRead::kUnterminated;
}

// Writes header and body whole, however few bytes each write takes; the
// errno of a failed write, 0 if none failed.
int write_frame(int fd, const std::string& header, const std::string& body) {
  iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  iovec* rest = parts;
  int left = body.empty() ? 1 : 2;
  while (left > 0) {
    ssize_t n = ::writev(fd, rest, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto done = static_cast<std::size_t>(n);
    while (left > 0 && done >= rest->iov_len) {
      done -= rest->iov_len;
      ++rest;
      --left;
    }
    if (left > 0) {
      rest->iov_base = static_cast<char*>(rest->iov_base) + done;
      rest->iov_len -= done;
    }
  }
  return 0;
}

std::string frame_header(unsigned long long seq, bool refused, std::size_t bytes) {
  char header[80];
  std::snprintf(header, sizeof header, "tarq-batch %llu %s%zu\n", seq, refused ? "refused " : "", bytes);
  return header;
}

}  // namespace

int main() {
  // A closed pipe is reported as a write error with its own message, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  std::string line, answer;
  tarq::Output out(answer);
  for (unsigned long long seq = 1;; ++seq) {
    LineRead read = read_line(stdin, line);
    if (read == LineRead::kEnd) return 0;
    if (read == LineRead::kError) {
      std::fprintf(stderr, "tarq-batch: cannot read line %llu of standard input: %s\n", seq, std::strerror(errno));
      return 1;
    }

    std::string why;
    if (read == LineRead::kTooLong) {
      why = "line has more than " + std::to_string(kMostLineBytes) + " bytes: no portion text is that long";
    } else if (read == LineRead::kUnterminated) {
      why = "last line has no newline: it may be a portion text cut short";
    } else {
      tarq::Portion portion;
      int fields = tarq::read_portion_text(line, portion);
      why = tarq::scan_portion(fields, portion, tarq::scan, out);
      out.flush();
    }

    bool refused = !why.empty();
    const std::string& body = refused ? why : answer;
    if (int error = write_frame(STDOUT_FILENO, frame_header(seq, refused, body.size()), body)) {
      std::fprintf(stderr, "tarq-batch: cannot write the frame of line %llu to standard output: %s\n", seq,
                   std::strerror(error));
      return 1;
    }
    answer.clear();
  }
}
