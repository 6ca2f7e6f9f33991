// The frame reader on whole streams and on the same streams cut into chunks
// anywhere: every cut must give the same frames and the same verdict.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engines/local/batch_frames.h"
#include "fixtures.h"
#include "process.h"

namespace {

using tarq::BatchFrame;
using tarq::BatchFrameReader;
using tarq::BatchStreamError;

// The largest body these readers accept. The cases sit on either side of it: a frame of 100 bytes
// passes, one of 101 is too large, and an expected message quotes the 100.
constexpr std::size_t kBound = 100;

struct Outcome {
  std::vector<BatchFrame> frames;
  BatchStreamError error = BatchStreamError::kNone;
  std::string message;
};

// Feeds stream in chunks cut at the given offsets (in order), then ends it.
Outcome read_cut(const std::string& stream, const std::vector<std::size_t>& cuts) {
  BatchFrameReader reader(kBound);
  Outcome o;
  std::size_t from = 0;
  // Turns false at the first feed that fails, and the && then keeps later chunks from the reader.
  // What a broken reader does with more bytes is tried in TakesNothingAfterTheStreamBroke.
  bool fed = true;
  for (std::size_t to : cuts) {
    fed = fed && reader.feed(std::string_view(stream).substr(from, to - from), o.frames);
    from = to;
  }
  // The piece after the last cut; with no cuts it is the whole stream. A cut at the very end makes
  // it empty, so the reader must also accept a chunk of no bytes.
  fed = fed && reader.feed(std::string_view(stream).substr(from), o.frames);
  bool finished = reader.finish();
  // Feeding cannot tell that no more bytes will come, so a truncated stream is the one error that
  // leaves fed true and shows first in finish(). Another error must have failed a feed.
  EXPECT_EQ(fed, reader.error() == BatchStreamError::kNone || reader.error() == BatchStreamError::kTruncated);
  EXPECT_EQ(finished, reader.error() == BatchStreamError::kNone);
  EXPECT_EQ(reader.error_message().empty(), reader.error() == BatchStreamError::kNone) << reader.error_message();
  o.error = reader.error();
  o.message = reader.error_message();
  return o;
}

std::string describe(const std::vector<BatchFrame>& frames) {
  std::string text;
  for (const BatchFrame& f : frames)
    text += std::to_string(f.seq) + (f.refused ? " refused [" : " [") + f.body + "] ";
  return text;
}

struct Case {
  const char* name;
  std::string stream;
  std::vector<BatchFrame> frames;  // complete before the verdict
  BatchStreamError error;
  const char* message;  // a part of the error message
};

// 14 and 16 bytes, newlines included: the 30 that the headers before it announce. A change of this
// text changes those counts.
const std::string kRoots = "0 -1 0.045073\n0 -0.5 0.144112\n";
// 31 bytes without a newline at the end, so in a stream the next header follows straight on the
// body and the count alone tells where it starts.
const std::string kWhy = "portion text has 0 of 12 fields";

std::vector<Case> cases() {
  using E = BatchStreamError;
  // Frames completed before an error stay in the expected list. A body of 16 bytes may hold
  // "tarq-batch 2 0" and two newlines and is still a body: the count decides, not the look of the
  // text. A count above 18446744073709551615 does not fit 64 bits, which makes the header
  // malformed rather than the frame too large.
  return {
      {"nothing at all", "", {}, E::kNone, ""},
      {"one answer", "tarq-batch 1 30\n" + kRoots, {{1, false, kRoots}}, E::kNone, ""},
      {"empty answers", "tarq-batch 1 0\ntarq-batch 2 0\n", {{1, false, ""}, {2, false, ""}}, E::kNone, ""},
      {"answers and a refusal between them",
       "tarq-batch 1 30\n" + kRoots + "tarq-batch 2 refused 31\n" + kWhy + "tarq-batch 3 0\n",
       {{1, false, kRoots}, {2, true, kWhy}, {3, false, ""}},
       E::kNone,
       ""},
      {"a body that looks like a header", "tarq-batch 1 16\ntarq-batch 2 0\n\n",
       {{1, false, "tarq-batch 2 0\n\n"}}, E::kNone, ""},
      {"a body of the bound", "tarq-batch 1 100\n" + std::string(100, 'x'), {{1, false, std::string(100, 'x')}},
       E::kNone, ""},

      {"root lines where a header is due", kRoots, {}, E::kMalformedHeader, "header \"0"},
      {"a header of tarq-cli's refusal", "tarq-cli: portion text\n", {}, E::kMalformedHeader, "\"tarq-c"},
      {"an empty line", "tarq-batch 1 0\n\n", {{1, false, ""}}, E::kMalformedHeader, "\"\""},
      {"no byte count", "tarq-batch 1\n", {}, E::kMalformedHeader, "\"tarq-batch 1\""},
      {"a count that is no number", "tarq-batch 1 ten\n", {}, E::kMalformedHeader, "ten"},
      {"a negative count", "tarq-batch 1 -5\n", {}, E::kMalformedHeader, "-5"},
      {"a count with a plus sign", "tarq-batch 1 +5\n", {}, E::kMalformedHeader, "+5"},
      {"a leading zero", "tarq-batch 1 05\n", {}, E::kMalformedHeader, "05"},
      {"a word other than refused", "tarq-batch 1 declined 5\n", {}, E::kMalformedHeader, "declined"},
      {"two spaces", "tarq-batch 1  5\n", {}, E::kMalformedHeader, "1  5"},
      {"something after the count", "tarq-batch 1 5 \n", {}, E::kMalformedHeader, "5 \""},
      {"a carriage return", "tarq-batch 1 0\r\n", {}, E::kMalformedHeader, "\\x0d"},
      {"a sequence number beyond 64 bits", "tarq-batch 18446744073709551616 0\n", {}, E::kMalformedHeader,
       "18446744073709551616"},
      {"a header longer than any", "tarq-batch 1 " + std::string(60, '1') + "\n", {}, E::kMalformedHeader,
       "longer than 64 bytes"},
      {"a header that never ends", "tarq-batch " + std::string(200, '1'), {}, E::kMalformedHeader,
       "longer than 64 bytes"},

      {"the first frame for line 2", "tarq-batch 2 0\n", {}, E::kWrongSequence, "line 2 where line 1"},
      {"a line answered twice", "tarq-batch 1 0\ntarq-batch 1 0\n", {{1, false, ""}}, E::kWrongSequence,
       "line 1 where line 2"},
      {"a line skipped", "tarq-batch 1 0\ntarq-batch 3 0\n", {{1, false, ""}}, E::kWrongSequence,
       "line 3 where line 2"},
      {"line 0", "tarq-batch 0 0\n", {}, E::kWrongSequence, "line 0 where line 1"},

      {"a body over the bound", "tarq-batch 1 101\n" + std::string(101, 'x'), {}, E::kTooLarge,
       "101 bytes, more than the 100"},
      {"a refusal over the bound", "tarq-batch 1 refused 101\n", {}, E::kTooLarge, "101 bytes"},
      {"a count beyond 64 bits", "tarq-batch 1 99999999999999999999\n", {}, E::kMalformedHeader,
       "99999999999999999999"},

      {"the end inside a body", "tarq-batch 1 30\n" + kRoots.substr(0, 10), {}, E::kTruncated,
       "after 10 of the 30 bytes of the frame for line 1"},
      {"the end right after a header", "tarq-batch 1 0\ntarq-batch 2 5\n", {{1, false, ""}}, E::kTruncated,
       "after 0 of the 5 bytes of the frame for line 2"},
      {"the end inside a header", "tarq-batch 1 0\ntarq-bat", {{1, false, ""}}, E::kTruncated,
       "inside a frame header: \"tarq-bat\""},
  };
}

void expect_outcome(const Case& c, const Outcome& o, const std::string& how) {
  EXPECT_EQ(describe(o.frames), describe(c.frames)) << c.name << ", " << how;
  EXPECT_EQ(o.error, c.error) << c.name << ", " << how << ": " << o.message;
  EXPECT_NE(o.message.find(c.message), std::string::npos) << c.name << ", " << how << ": " << o.message;
}

TEST(BatchFrameReader, ReadsAWholeStream) {
  for (const Case& c : cases()) expect_outcome(c, read_cut(c.stream, {}), "whole");
}

TEST(BatchFrameReader, ReadsTheSameFromAStreamCutAnywhere) {
  for (const Case& c : cases()) {
    // Both ends are included: a cut at 0 or at size() gives an empty chunk before or after the
    // whole stream. A cut within a header, within a body or between two frames must not change the
    // outcome.
    for (std::size_t at = 0; at <= c.stream.size(); ++at)
      expect_outcome(c, read_cut(c.stream, {at}), "cut at " + std::to_string(at));
    std::vector<std::size_t> every_byte;
    for (std::size_t at = 1; at < c.stream.size(); ++at) every_byte.push_back(at);
    expect_outcome(c, read_cut(c.stream, every_byte), "a byte at a time");
  }
}

TEST(BatchFrameReader, RefusesWhatIsNoHeaderBeforeItsNewlineComes) {
  // A worker that writes root lines and then waits is found out at its first bytes.
  const std::string starts[] = {"0", "tarq-cli", "tarq-batchx", "tarq-batch 1 " + std::string(52, '1')};
  // "0" is wrong at its first byte, "tarq-cli" at its sixth and "tarq-batchx" where a blank is
  // due. The last start has 13 + 52 = 65 bytes, one over the limit of 64, still without a newline.
  for (const std::string& start : starts) {
    BatchFrameReader reader(kBound);
    std::vector<BatchFrame> frames;
    EXPECT_FALSE(reader.feed(start, frames)) << start;
    EXPECT_EQ(reader.error(), BatchStreamError::kMalformedHeader) << start;
  }
  BatchFrameReader reader(kBound);
  std::vector<BatchFrame> frames;
  // 123 is above the bound of 100, but the bound is applied only once the newline ends the header;
  // until then this is a good beginning.
  EXPECT_TRUE(reader.feed("tarq-batch 1 123", frames));
}

TEST(BatchFrameReader, TakesAHeaderOfAnyCountWhenUnbounded) {
  BatchFrameReader reader(SIZE_MAX);
  std::vector<BatchFrame> frames;
  // 2^64 - 1 is the largest count that fits 64 bits, and with this bound it is not too large. The
  // feed succeeds with three bytes of body, so the reader cannot have set aside room for the
  // announced size.
  EXPECT_TRUE(reader.feed("tarq-batch 1 18446744073709551615\nabc", frames));
  EXPECT_FALSE(reader.finish());
  EXPECT_EQ(reader.error(), BatchStreamError::kTruncated);
  EXPECT_NE(reader.error_message().find("after 3 of the 18446744073709551615 bytes"), std::string::npos)
      << reader.error_message();
}

TEST(BatchFrameReader, TakesNothingAfterTheStreamBroke) {
  BatchFrameReader reader(kBound);
  std::vector<BatchFrame> frames;
  EXPECT_FALSE(reader.feed("tarq-batch 2 0\n", frames));
  std::string first_message = reader.error_message();
  EXPECT_FALSE(reader.feed("tarq-batch 1 0\n", frames));
  EXPECT_FALSE(reader.finish());
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(reader.error(), BatchStreamError::kWrongSequence);
  EXPECT_EQ(reader.error_message(), first_message);
}

TEST(BatchFrameReader, CountsTheLineItWaitsFor) {
  BatchFrameReader reader(kBound);
  std::vector<BatchFrame> frames;
  EXPECT_EQ(reader.expected_seq(), 1u);
  EXPECT_TRUE(reader.feed("tarq-batch 1 0\ntarq-batch 2 refused 1\n", frames));
  EXPECT_EQ(reader.expected_seq(), 2u);  // line 2's frame is not complete
  EXPECT_TRUE(reader.feed("x", frames));
  EXPECT_EQ(reader.expected_seq(), 3u);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[1].refused);
  EXPECT_EQ(frames[1].body, "x");
}

TEST(BatchFrameReader, ReadsWhatTarqBatchWrites) {
  const std::string portion1 = "0 1 -1 1 0 1 0.5 2 1 2 1 1\n";
  const std::string portion2 = "0 1 -1 1 0 1 0.5 2 1 2 1 2\n";
  const std::string no_roots = "0 0 0 0 0 2 0.5 4 1 1 1 1\n";
  // Five input lines: portion 1, an empty line, a portion without roots, portion 2, and a
  // beginning without a newline. Each must be answered by one frame, in the order of the input.
  tarq::test::ProcessResult r =
      tarq::test::run_process({TARQ_BATCH_PATH}, portion1 + "\n" + no_roots + portion2 + "0 1");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  BatchFrameReader reader(1000);
  std::vector<BatchFrame> frames;
  EXPECT_TRUE(reader.feed(r.out, frames)) << reader.error_message();
  EXPECT_TRUE(reader.finish()) << reader.error_message();
  ASSERT_EQ(frames.size(), 5u);
  const bool refused[] = {false, true, false, false, true};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].seq, i + 1);
    EXPECT_EQ(frames[i].refused, refused[i]) << i;
  }
  EXPECT_EQ(frames[0].body, tarq::test::small_task_portion_roots(1));
  EXPECT_NE(frames[1].body.find("field 1 (a1)"), std::string::npos) << frames[1].body;
  // No roots is an answer with an empty body, not a refusal: refused[2] is false above.
  EXPECT_EQ(frames[2].body, "");
  EXPECT_EQ(frames[3].body, tarq::test::small_task_portion_roots(2));
  EXPECT_NE(frames[4].body.find("no newline"), std::string::npos) << frames[4].body;
}

}  // namespace
