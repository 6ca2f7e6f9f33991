#include "engines/local/batch_frames.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

namespace tarq {

namespace {

constexpr std::string_view kPrefix = "tarq-batch ";
constexpr std::string_view kRefused = "refused ";
constexpr std::size_t kMostReservedBytes = 1 << 24;

// Bytes of a header as a message can show them.
std::string quoted(std::string_view bytes) {
  std::string text = "\"";
  for (char c : bytes) {
    if (c >= ' ' && c <= '~' && c != '"' && c != '\\') {
      text += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      text += escaped;
    }
  }
  return text + "\"";
}

// A decimal number at the front of text, in its shortest form, taken off
// text; false if there is none or it does not fit.
template <typename Number>
bool take_number(std::string_view& text, Number& value) {
  if (text.empty() || (text[0] == '0' && text.size() > 1 && text[1] >= '0' && text[1] <= '9')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool take(std::string_view& text, std::string_view part) {
  if (text.substr(0, part.size()) != part) return false;
  text.remove_prefix(part.size());
  return true;
}

}  // namespace

bool BatchFrameReader::fail(BatchStreamError error, std::string message) {
  error_ = error;
  error_message_ = std::move(message);
  return false;
}

// Parses the whole header in header_, its newline taken off, and starts its frame.
bool BatchFrameReader::take_header() {
  std::string_view rest = header_;
  std::uint64_t seq = 0;
  std::size_t bytes = 0;
  bool well_formed = take(rest, kPrefix) && take_number(rest, seq) && take(rest, " ");
  bool refused = well_formed && take(rest, kRefused);
  well_formed = well_formed && take_number(rest, bytes) && rest.empty();
  if (!well_formed) return fail(BatchStreamError::kMalformedHeader, "malformed frame header " + quoted(header_));
  if (seq != expected_seq_)
    return fail(BatchStreamError::kWrongSequence, "frame for line " + std::to_string(seq) + " where line " +
                                                      std::to_string(expected_seq_) + " was due");
  if (bytes > most_body_bytes_)
    return fail(BatchStreamError::kTooLarge, "frame for line " + std::to_string(seq) + " announces " +
                                                 std::to_string(bytes) + " bytes, more than the " +
                                                 std::to_string(most_body_bytes_) + " allowed");
  header_.clear();
  frame_ = BatchFrame{seq, refused, {}};
  // Room for the whole body at once, but no more on the header's word alone
  // than kMostReservedBytes: a bound of SIZE_MAX leaves any count possible.
  frame_.body.reserve(std::min(bytes, kMostReservedBytes));
  body_left_ = bytes;
  in_body_ = true;
  return true;
}

bool BatchFrameReader::feed(std::string_view bytes, std::vector<BatchFrame>& done) {
  if (error_ != BatchStreamError::kNone) return false;
  while (true) {
    if (in_body_) {
      std::size_t part = std::min(body_left_, bytes.size());
      frame_.body.append(bytes.data(), part);
      bytes.remove_prefix(part);
      body_left_ -= part;
      if (body_left_ > 0) return true;
      done.push_back(std::move(frame_));
      in_body_ = false;
      ++expected_seq_;
    }
    if (bytes.empty()) return true;

    std::size_t newline = bytes.find('\n');
    std::size_t part = std::min(newline, bytes.size());
    if (header_.size() + part + 1 > kMostHeaderBytes) {
      header_.append(bytes.data(), std::min(part, kMostHeaderBytes - header_.size()));
      return fail(BatchStreamError::kMalformedHeader, "frame header longer than " + std::to_string(kMostHeaderBytes) +
                                                          " bytes: " + quoted(header_));
    }
    header_.append(bytes.data(), part);
    // What does not begin as a header is refused at once, not at its newline.
    std::size_t begun = std::min(header_.size(), kPrefix.size());
    if (header_.compare(0, begun, kPrefix, 0, begun) != 0)
      return fail(BatchStreamError::kMalformedHeader, "malformed frame header " + quoted(header_));
    if (newline == std::string_view::npos) return true;
    bytes.remove_prefix(newline + 1);
    if (!take_header()) return false;
  }
}

bool BatchFrameReader::finish() {
  if (error_ != BatchStreamError::kNone) return false;
  if (in_body_)
    return fail(BatchStreamError::kTruncated, "stream ends after " + std::to_string(frame_.body.size()) + " of the " +
                                                  std::to_string(frame_.body.size() + body_left_) +
                                                  " bytes of the frame for line " + std::to_string(frame_.seq));
  if (!header_.empty())
    return fail(BatchStreamError::kTruncated, "stream ends inside a frame header: " + quoted(header_));
  return true;
}

}  // namespace tarq
