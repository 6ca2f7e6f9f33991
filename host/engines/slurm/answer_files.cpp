/*
 * Cuts portions into chunks and carries answers through a shared folder as batch files. On the
 * writing side AnswerBatchWriter gathers answers on its thread, and write() turns each batch into
 * text, stores it under a partial name and renames it. On the reading side answer_batches() lists
 * the finished names and parse_answer_batch() takes a text apart again. The prefixes and the byte
 * counts are the contract between the two sides, so answer_batch_text() and the parser have to
 * change together.
 */
#include "engines/slurm/answer_files.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "sys/posix.h"

namespace fs = std::filesystem;

namespace tarq {

namespace {

constexpr char kNodeLine[] = "node ";
constexpr char kAnswerLine[] = "portion ";
constexpr char kBatchPrefix[] = "b.";
constexpr char kPartialPrefix[] = ".partial-";
// Enough that a batch is one file over a slow link, few enough that the
// host holds little of it at once.
constexpr std::size_t kMostBatchBytes = 4 << 20;
// Long enough that answers coming one by one from a fast disk go many a
// batch (each batch costs the host a read and a removal: the default task's
// 576 answers go in four), short beside an element's start.
constexpr auto kBatchLinger = std::chrono::milliseconds(20);

// A node's name as part of a file name: letters, digits, '-' and '_' kept.
std::string name_part(const std::string& node) {
  // Dots are replaced too, as '.' separates the parts of a batch's name: "n1.lab" becomes
  // "n1_lab".
  std::string part = node.empty() ? "none" : node;
  for (char& c : part)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) c = '_';
  return part;
}

// Node, process and a random number: a requeued element may get its old pid.
std::string element_name_part(const std::string& node) {
  unsigned int random = 0;
  if (getrandom(&random, sizeof random, 0) != sizeof random) random = static_cast<unsigned int>(getpid());
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", random);
  return name_part(node) + "." + std::to_string(getpid()) + "." + hex;
}

}  // namespace

// Seven portions with a chunk of 3 give chunks of 3, 3 and 1, and no portions give no chunks. A
// chunk of 0 is refused because the loop would never advance.
std::vector<std::vector<int>> cut_into_chunks(const std::vector<int>& portions, int chunk) {
  if (chunk < 1) throw std::invalid_argument("a chunk holds at least one portion, not " + std::to_string(chunk));
  std::vector<std::vector<int>> chunks;
  for (std::size_t i = 0; i < portions.size(); i += static_cast<std::size_t>(chunk))
    chunks.emplace_back(portions.begin() + static_cast<long>(i),
                        portions.begin() + static_cast<long>(std::min(portions.size(), i + chunk)));
  return chunks;
}

// Nothing separates an answer's bytes from the next header: the count alone says where they end,
// so an answer may itself hold newlines or text that looks like a header.
std::string answer_batch_text(const AnswerBatch& batch) {
  std::string text = kNodeLine + batch.node + "\n";
  for (const BatchedAnswer& a : batch.answers)
    text.append(kAnswerLine).append(std::to_string(a.portion)).append(" ").append(std::to_string(a.bytes.size()))
        .append("\n").append(a.bytes);
  return text;
}

AnswerBatch parse_answer_batch(std::string_view text, const std::string& what) {
  std::size_t at = 0;
  // Holds `at` by reference, so the message names the position reached when it is called, not when
  // it was defined.
  auto damaged = [&](const std::string& why) {
    return std::runtime_error(what + " is damaged at byte " + std::to_string(at) + ": " + why);
  };
  // Moves `at` past the newline only when the line has the prefix; on failure `at` still points to
  // the start of the bad line.
  auto line = [&](std::string_view prefix) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos || text.substr(at, prefix.size()) != prefix)
      throw damaged("no line \"" + std::string(prefix) + "...\"");
    std::string_view rest = text.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
    return rest;
  };
  AnswerBatch batch;
  batch.node = std::string(line(kNodeLine));
  while (at < text.size()) {
    std::size_t line_at = at;
    std::string_view numbers = line(kAnswerLine);
    int portion = 0;
    std::size_t bytes = 0;
    const char* end = numbers.data() + numbers.size();
    auto [after_portion, e1] = std::from_chars(numbers.data(), end, portion);
    // Starts out as failed, so that a bad portion number or a missing space is refused below
    // without a second parse. Requiring size.ptr to reach the end also refuses trailing
    // characters, as in "7 12x".
    std::from_chars_result size = {after_portion, std::errc::invalid_argument};
    if (e1 == std::errc() && after_portion != end && *after_portion == ' ')
      size = std::from_chars(after_portion + 1, end, bytes);
    if (e1 != std::errc() || portion < 1 || size.ec != std::errc() || size.ptr != end) {
      // line() has already moved on, so `at` goes back for the error to name the header's own
      // first byte.
      at = line_at;
      throw damaged("not \"portion N BYTES\": '" + std::string(numbers.substr(0, 40)) + "'");
    }
    // Compared with what remains rather than as at + bytes, which could wrap round for a huge
    // count.
    if (bytes > text.size() - at) throw damaged("portion " + std::to_string(portion) + "'s answer is cut short");
    batch.answers.push_back(BatchedAnswer{portion, std::string(text.substr(at, bytes))});
    at += bytes;
  }
  return batch;
}

// A partial file starts with '.', so it never matches; a bare "b." is refused as well.
bool is_answer_batch(std::string_view name) { return name.size() > 2 && name.substr(0, 2) == kBatchPrefix; }

std::vector<std::string> answer_batches(const fs::path& answers) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(answers))
    if (std::string name = entry.path().filename().string(); is_answer_batch(name)) names.push_back(std::move(name));
  // A directory is read in no set order. The names sort as text, so a batch ending in ".10" comes
  // before one ending in ".2".
  std::sort(names.begin(), names.end());
  return names;
}

// Members are built in the order they are declared: name_ needs node_ first, and thread_ comes
// last because its callback uses all the others.
AnswerBatchWriter::AnswerBatchWriter(fs::path answers, std::string node)
    : answers_(std::move(answers)),
      node_(std::move(node)),
      name_(element_name_part(node_)),
      thread_([this](std::vector<BatchedAnswer>& batch) { write(batch); }, kMostBatchBytes,
              [](const BatchedAnswer& a) { return a.bytes.size(); }, kBatchLinger) {}

void AnswerBatchWriter::write(std::vector<BatchedAnswer>& answers) {
  std::string name = kBatchPrefix + name_ + "." + std::to_string(++written_);
  // Both names lie in the same folder, so the rename stays within one file system and shows the
  // finished batch in one step.
  fs::path final_name = answers_ / name, temporary = answers_ / (kPartialPrefix + name);
  write_whole_file(temporary, answer_batch_text(AnswerBatch{node_, std::move(answers)}));
  std::error_code error;
  fs::rename(temporary, final_name, error);
  if (error) throw std::runtime_error("cannot rename " + temporary.string() + " to " + final_name.string() + ": " + error.message());
}

}  // namespace tarq
