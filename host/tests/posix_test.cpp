// The host's system layer: one owner closes a descriptor, whole files come
// and go with errno saying why not, and the small verdicts every room shares.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "sys/posix.h"
#include "process.h"

namespace {

using tarq::Fd;
using tarq::test::TempDir;

// F_GETFD only asks the kernel about the number, and it fails with EBADF once the descriptor is
// closed. Numbers are reused, so the answer means something only while nothing else has been
// opened since.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(PosixFd, TheLastOwnerClosesItOnce) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd first(raw);
    // Moving hands the descriptor over and leaves the source empty. Were it still an owner, the
    // block's end would close the number twice.
    Fd second(std::move(first));
    EXPECT_FALSE(first.open());
    EXPECT_EQ(second.get(), raw);
    Fd third;
    third = std::move(second);
    EXPECT_FALSE(second.open());
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  // release gives up ownership, so the temporary Fd dies at the end of its statement without
  // closing the descriptor. It stays open for the next owner.
  int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  { EXPECT_EQ(Fd(kept).release(), kept); }
  EXPECT_TRUE(is_open(kept));
  Fd owner(kept);
  // reset closes at once, while owner is still in scope, so the check below does not depend on a
  // destructor.
  owner.reset();
  EXPECT_FALSE(is_open(kept));
  EXPECT_FALSE(owner.open());
}

TEST(PosixFd, APipesEndsCloseOnExecAndWithTheirOwners) {
  int read_end, write_end;
  {
    auto [r, w] = tarq::make_pipe("cannot make pipes");
    // The bare numbers outlive the block, so the checks after it can ask about descriptors whose
    // owners are gone.
    read_end = r.get();
    write_end = w.get();
    EXPECT_EQ(write(w.get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(r.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
    // F_GETFD returns a set of flags, so the mask picks out close-on-exec. Without that flag a
    // child program would inherit the end, and a reader would see no end of file while a stray
    // write end stayed open.
    EXPECT_EQ(fcntl(r.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(w.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_FALSE(is_open(read_end));
  EXPECT_FALSE(is_open(write_end));
}

// The message of the std::runtime_error call throws.
template <class Call>
std::string thrown_by(Call call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // A call that returns normally yields this text, so the comparison fails with a readable reason.
  // An exception of another type is not caught here and fails the test itself.
  return "(nothing thrown)";
}

TEST(PosixFail, NamesWhatAndTheSystemsReason) {
  EXPECT_EQ(thrown_by([] { tarq::fail("cannot open x", ENOENT); }), "cannot open x: No such file or directory");
  EXPECT_EQ(thrown_by([] { tarq::fail("cannot open x", EACCES); }), "cannot open x: Permission denied");
  EXPECT_EQ(thrown_by([] {
              // Without a second argument the reason comes from errno, so it is set directly
              // before the call.
              errno = EEXIST;
              tarq::fail("cannot make y");
            }),
            "cannot make y: File exists");
}

TEST(PosixFiles, WholeFilesWrittenAndReadBack) {
  TempDir dir;
  std::string path = dir.path() + "/f";
  std::string big(200000, 'a');
  big[123456] = '\0';  // a NUL is a byte like any other
  // The three texts go to the same path in turn. The empty one follows eight bytes, so a write
  // that did not truncate would leave the old text behind.
  for (const std::string& text : {std::string("0 0 0.5\n"), std::string(), big}) {
    tarq::write_whole_file(path, text);
    std::optional<std::string> back = tarq::read_whole_file(path);
    // An empty file must come back as an empty string, not as no value. The assertion also stops
    // the test before an empty optional is dereferenced.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, text);
  }
}

TEST(PosixFiles, AReadThatFailsLeavesErrnoSayingWhy) {
  TempDir dir;
  // Clearing errno before each failing read keeps a value left by an earlier call from passing as
  // this one's.
  errno = 0;
  EXPECT_FALSE(tarq::read_whole_file(dir.path() + "/missing").has_value());
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(tarq::read_whole_file(dir.path()).has_value());  // a folder opens, but reads as no file
  EXPECT_EQ(errno, EISDIR);
  // A FIFO with no writer would hang a read: it is refused at once.
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  errno = 0;
  EXPECT_FALSE(tarq::read_whole_file(dir.path() + "/fifo").has_value());
  EXPECT_EQ(errno, EINVAL);
  // A link is followed only where the caller allows it.
  tarq::write_whole_file(dir.path() + "/target", "text");
  ASSERT_EQ(symlink((dir.path() + "/target").c_str(), (dir.path() + "/link").c_str()), 0);
  EXPECT_EQ(tarq::read_whole_file(dir.path() + "/link").value_or(""), "text");
  errno = 0;
  // With false the link itself is refused even though its target is readable. ELOOP is also what
  // open reports for a link under O_NOFOLLOW.
  EXPECT_FALSE(tarq::read_whole_file(dir.path() + "/link", false).has_value());
  EXPECT_EQ(errno, ELOOP);
}

TEST(PosixFiles, AWriteThatFailsNamesTheFileAndWhy) {
  TempDir dir;
  // The missing parent folder is not created on the way, and the message carries the full path.
  EXPECT_EQ(thrown_by([&] { tarq::write_whole_file(dir.path() + "/no-folder/f", "x"); }),
            "cannot write " + dir.path() + "/no-folder/f: No such file or directory");
  EXPECT_EQ(thrown_by([&] { tarq::write_whole_file(dir.path(), "x"); }),
            "cannot write " + dir.path() + ": Is a directory");
}

TEST(PosixWaitStatus, OnlyExitStatusZeroEndsWell) {
  // These are raw statuses as waitpid fills them in, with the exit code above the low byte and the
  // signal in the low bits: exit 1 is 256, SIGKILL is 9. A killed child has zero in its exit code
  // bits, so testing those alone would call it well.
  struct Case {
    int status;
    bool well;
  } cases[] = {
      {W_EXITCODE(0, 0), true},  {W_EXITCODE(1, 0), false},     {W_EXITCODE(255, 0), false},
      {W_EXITCODE(0, SIGKILL), false}, {W_EXITCODE(0, SIGTERM), false}, {W_STOPCODE(SIGSTOP), false},
  };
  for (const Case& c : cases) EXPECT_EQ(tarq::ended_well(c.status), c.well) << c.status;
}

TEST(PosixSeconds, AsTheMessagesWriteThem) {
  // The texts match printf's %g, with six significant digits and no trailing zeros. 1e6 needs
  // seven digits, so it turns to an exponent, and a third stops at 0.333333.
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{4, "4"}, {0.5, "0.5"}, {2.25, "2.25"}, {1e6, "1e+06"}, {0.1, "0.1"}, {1.0 / 3, "0.333333"}};
  for (const Case& c : cases) EXPECT_EQ(tarq::seconds_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
