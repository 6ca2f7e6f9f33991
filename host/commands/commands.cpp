/*
 * Turns the text of command-line options and of the TASK into checked values for the subcommands.
 * The parsers are handed the option's name with its text, so that the UsageError they throw can
 * say which option was wrong.
 */
#include "commands/commands.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "store/task_folders.h"
#include "task/task_check.h"
#include "text/wording.h"

namespace tarq {

bool given(const Options& o, const std::string& option) {
  for (const auto& [name, value] : o.given)
    if (name == option) return true;
  return false;
}

int parse_count(const std::string& option, const std::string& value, int least) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(value.c_str(), &end, 10);
  // An empty value needs its own test, since strtol then stops at the terminator as it does after
  // a good number. A rest as in 12x shows at end, overflow in errno, and the upper limit keeps the
  // cast to int exact.
  if (value.empty() || *end != '\0' || errno != 0 || n < least || n > 100000)
    throw UsageError(option + " takes a whole number from " + std::to_string(least) + ", not '" + value + "'");
  return static_cast<int>(n);
}

std::vector<std::string> split_words(const std::string& option, const std::string& text, const char* needs) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) throw UsageError(option + " needs " + needs);
  return words;
}

std::pair<int, int> parse_picture_size(const std::string& option, const std::string& value) {
  int width = 0, height = 0;
  char rest = 0;
  // The third conversion catches trailing text: 1200x900px converts three items, not two. The
  // character test refuses signs and blanks, which %d would accept, as in +1200x 900.
  if (std::sscanf(value.c_str(), "%dx%d%c", &width, &height, &rest) != 2 || width < 100 || height < 100 ||
      width > 20000 || height > 20000 || value.find_first_not_of("0123456789x") != std::string::npos)
    throw UsageError(option + " takes a width and a height in pixels, each from 100 to 20000, such as 1200x900, not '" +
                     value + "'");
  return {width, height};
}

std::pair<double, double> parse_z_range(const std::string& option, const std::string& value) {
  std::size_t colon = value.find(':');
  auto number = [&](const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Refuses inf and nan, which strtod reads, and values too large for a double, such as 1e999.
    // The message quotes the whole option value, not just the half being read.
    if (text.empty() || *end != '\0' || !std::isfinite(v))
      throw UsageError(option + " takes LOW:HIGH, two numbers with LOW below HIGH, such as 0:1, not '" + value + "'");
    return v;
  };
  // An empty text is refused, so this call serves to throw the shared message; so does the one for
  // LOW not below HIGH.
  if (colon == std::string::npos) number("");
  double low = number(value.substr(0, colon)), high = number(value.substr(colon + 1));
  if (!(low < high)) number("");
  return {low, high};
}

void check_task(const std::string& task) {
  if (std::string problem = check_task_text(task); !problem.empty())
    throw UsageError("the TASK '" + escaped_controls(task) + "' is refused: " + problem);
}

std::string workdir_of(const Options& o, const std::string& task) {
  return o.workdir.empty() ? default_workdir(task) : o.workdir;
}

}  // namespace tarq
