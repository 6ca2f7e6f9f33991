/*
 * Turns numbers and raw text into strings for messages and JSON. The functions keep no state and
 * do not depend on each other.
 */
#include "text/wording.h"

#include <cmath>
#include <cstdio>

namespace tarq {

std::string counted(long long n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string grouped(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits is left: 14539008 has eight, so before
    // index 2 (six left) and index 5 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return (n < 0 ? "-" : "") + text;
}

std::string clock_text(double seconds) {
  // A negative or NaN duration fails the comparison and shows as 0:00:00.
  long long s = seconds > 0 ? std::llround(seconds) : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

std::string escaped_controls(std::string_view text) {
  std::string shown;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and look like controls; unsigned,
    // they pass through and UTF-8 text stays whole.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      shown += c;
      continue;
    }
    const char* named = c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '\t' ? "\\t" : nullptr;
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    shown += named != nullptr ? named : hex;
  }
  return shown;
}

std::string percent_text(long long part, long long whole) {
  char text[16];
  // Flooring in tenths comes before printing because %.1f rounds: 1999 of 2000 is 999.5 tenths,
  // floored to 999 and shown as 99.9.
  std::snprintf(text, sizeof text, "%.1f",
                whole > 0 ? std::floor(1000.0 * static_cast<double>(part) / static_cast<double>(whole)) / 10 : 0.0);
  return text;
}

std::string rate_text(double portions_per_second) {
  char text[48];
  std::snprintf(text, sizeof text, portions_per_second < 1 ? "%.2f portions/s" : "%.1f portions/s", portions_per_second);
  return text;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace tarq
