/*
 * Joins arguments into one line that a POSIX shell splits back into the same words, quoting those
 * that are empty or hold characters outside a short plain list.
 */
#include "sys/shell_words.h"

#include <cctype>
#include <cstring>

namespace tarq {

namespace {

bool needs_quotes(const std::string& word) {
  if (word.empty()) return true;
  for (char c : word)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./=:,@%+-", c) != nullptr)) return true;
  return false;
}

}  // namespace

std::string shell_command(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& word : argv) {
    if (!command.empty()) command += ' ';
    if (!needs_quotes(word)) {
      command += word;
      continue;
    }
    command += '\'';
    // A single quote cannot be escaped inside single quotes, so it closes, escapes and reopens
    // them: it's becomes 'it'\''s'.
    for (char c : word) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += '\'';
  }
  return command;
}

}  // namespace tarq
