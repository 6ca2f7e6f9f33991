/*
 * Finds the first mistake in a task text and returns it as a sentence, or "" when there is none.
 * The text is split into words, each word is read alone as a number, then the words are counted,
 * and only then is the whole read into TaskParams for the checks on its values. Each stage relies
 * on the ones before it: the later ones index the words by field without looking, and divide by a
 * step already known to be positive. The words are kept beside the numbers so that messages quote
 * what was typed.
 */
#include "task/task_check.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "tarq.h"

namespace tarq {

namespace {

// Field numbers count from 0 and index the words of the text, kMeaning and kPortionTextFields
// alike, so the three must keep the same order.
constexpr int kTaskFields = 8;
constexpr int kCubesizeField = 7;
constexpr int kStepField = 6;
constexpr char kTaskForm[] = "eight fields \"a1 a2 b1 b2 c1 c2 step cubesize\"";

const char* const kMeaning[kTaskFields] = {"the lower x bound", "the upper x bound", "the lower y bound",
                                           "the upper y bound", "the lower z bound", "the upper z bound",
                                           "the grid step",     "the cube edge in steps"};

// Split as the library's conversions skip white space.
std::vector<std::string> words_of(const std::string& text) {
  // A word is stored only when it is not empty, so runs of white space and blanks at either end
  // give no empty fields. The cast is needed because isspace is undefined for a negative char.
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  // The last word has no white space after it to end it.
  if (!word.empty()) words.push_back(word);
  return words;
}

// The largest cubesize whose cube, the portion size, fits 32 bits.
int largest_cubesize() {
  // Counted in 64 bits, so the cube that fails the test can itself be computed: 1290 cubed is
  // 2146689000 and fits, 1291 cubed is 2151685171 and does not, which gives 1290.
  long long c = 1;
  while (fits_int32((c + 1) * (c + 1) * (c + 1))) ++c;
  return static_cast<int>(c);
}

std::string cubesize_expected() { return "expected a whole number from 1 to " + std::to_string(largest_cubesize()); }

std::string field_is(int field, const std::string& word) {
  return std::string(kPortionTextFields[field]) + " is '" + word + "'";
}

// A field's word read alone with the library's conversion: "" when all of it is the number.
std::string field_problem(int field, const std::string& word) {
  // %n stores how many characters were read and is not counted in sscanf's result. A word passes
  // only if that reaches its end: "0.5x" converts, but with 3 of its 4 characters. "inf" and "nan"
  // pass here, since %lf reads them; limits_problem refuses them.
  int used = 0;
  if (field < kCubesizeField) {
    double value = 0;
    if (std::sscanf(word.c_str(), "%lf%n", &value, &used) == 1 && used == static_cast<int>(word.size())) return "";
    return field_is(field, word) + ", not a number; expected " + kMeaning[field] + " as a number";
  }
  long long value = 0;
  // For "5.5" the conversion stops at the point with value 5, and the message adds what would be
  // taken; for "abc" nothing converts and that note is left out.
  int converted = std::sscanf(word.c_str(), "%lld%n", &value, &used);
  if (converted == 1 && used == static_cast<int>(word.size())) return "";
  std::string taken = converted == 1 ? " (the library would take it as " + std::to_string(value) + ")" : "";
  return field_is(field, word) + ", not a whole number" + taken + "; " + cubesize_expected();
}

std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string text;
  // Takes the words from `from` up to but not including `to`.
  for (std::size_t i = from; i < to; ++i) text += (i > from ? " " : "") + words[i];
  return text;
}

std::string fields_counted(std::size_t count) {
  return "the TASK has " + std::to_string(count) + (count == 1 ? " field" : " fields") + ", not eight: ";
}

// The limits within which the library derives a grid and writes the
// portion texts, and the host's own: each axis ascending and holding a cube.
std::string limits_problem(const TaskParams& p, const std::vector<std::string>& words) {
  // The order matters: cubesize and step are settled first because the counts along each axis are
  // made from them.
  if (p.cubesize < 1 || p.cubesize > largest_cubesize())
    return field_is(kCubesizeField, words[kCubesizeField]) + "; " + cubesize_expected();
  if (!std::isfinite(p.step) || !(p.step > 0))
    return field_is(kStepField, words[kStepField]) + "; expected the grid step, a number above 0";
  // A positive step can still be lost in the six decimals of a portion text: 0.0000001 is written
  // as 0.000000.
  if (!(carried_step(p.step) > 0))
    return field_is(kStepField, words[kStepField]) +
           ", which a portion text carries as 0.000000; expected a step of at least 0.0000005";
  const double bounds[] = {p.a1, p.a2, p.b1, p.b2, p.c1, p.c2};
  // Must come before the ranges are compared, as a comparison with a NaN is false and would let it
  // through.
  for (int field = 0; field < 6; ++field)
    if (!std::isfinite(bounds[field]))
      return field_is(field, words[field]) + ", not a finite number; expected " + kMeaning[field];

  int counts[3];
  for (int axis = 0; axis < 3; ++axis) {
    // The bounds lie in pairs, so axis 1 takes fields 2 and 3.
    int lo = 2 * axis, hi = lo + 1;
    std::string name(1, "xyz"[axis]);
    std::string range = "the " + name + " range from " + kPortionTextFields[lo] + " " + words[lo] + " to " +
                        kPortionTextFields[hi] + " " + words[hi];
    if (bounds[hi] < bounds[lo])
      return field_is(hi, words[hi]) + ", below " + kPortionTextFields[lo] + " " + words[lo] + "; expected " +
             kPortionTextFields[lo] + " <= " + kPortionTextFields[hi];
    std::optional<int> steps = step_count(bounds[lo], bounds[hi], p.step);
    // Cubes are asked for only when the steps could be counted; a failure of either leaves `cubes`
    // empty and ends in the same message.
    std::optional<int> cubes = steps ? cube_count(*steps, p.cubesize) : std::nullopt;
    if (!cubes) {
      char many[32];
      // Worked out as a double, since this is the count that no int could hold.
      std::snprintf(many, sizeof many, "%.3g", (bounds[hi] - bounds[lo]) / p.step);
      return range + " holds " + many + " steps of " + words[kStepField] +
             ", more than 32-bit counts hold; expected a larger step or a smaller range";
    }
    if (*cubes < 1)
      return range + " is shorter than one step of " + words[kStepField] + ", so no cube lies along " + name +
             "; expected " + kPortionTextFields[hi] + " at least " + kPortionTextFields[lo] + " + step";
    counts[axis] = *cubes;
  }
  // Each axis has passed alone, so what is left to fail is the product: 2000 cubes along each of
  // three axes make 8000000000 portions.
  std::optional<GridCounts> grid = derive_grid(p);
  if (!grid) {
    long long portions = static_cast<long long>(counts[0]) * counts[1] * counts[2];
    return "the task has " + std::to_string(counts[0]) + " x " + std::to_string(counts[1]) + " x " +
           std::to_string(counts[2]) + " = " + std::to_string(portions) + " portions, more than " +
           std::to_string(std::numeric_limits<int32_t>::max()) + "; expected a larger step or cubesize";
  }
  // The capacity includes the closing null, hence one less in the message. The field largest in
  // magnitude is blamed, because fixed notation writes out all its digits; on a tie the first one
  // is named.
  if (!portion_texts_fit(p, *grid)) {
    const double reals[] = {p.a1, p.a2, p.b1, p.b2, p.c1, p.c2, p.step};
    int largest = 0;
    for (int field = 1; field < 7; ++field)
      if (std::fabs(reals[field]) > std::fabs(reals[largest])) largest = field;
    return "the portion texts would be longer than " + std::to_string(kPortionTextCapacity - 1) +
           " characters, " + field_is(largest, words[largest]) + "; expected bounds and step below 1e128 in magnitude";
  }
  return "";
}

}  // namespace

std::string check_task_text(const std::string& text) {
  std::vector<std::string> words = words_of(text);
  if (words.empty()) return std::string("the TASK is empty; expected ") + kTaskForm;
  // Words are judged before they are counted, so a short text with a misspelt number is told of
  // the number. Words past the eighth are left to the count below.
  for (std::size_t field = 0; field < words.size() && field < kTaskFields; ++field)
    if (std::string problem = field_problem(static_cast<int>(field), words[field]); !problem.empty()) return problem;
  if (words.size() < kTaskFields) {
    std::vector<std::string> names(kPortionTextFields, kPortionTextFields + kTaskFields);
    std::size_t missing = kTaskFields - words.size();
    return fields_counted(words.size()) + joined(names, words.size(), kTaskFields) +
           (missing == 1 ? " is" : " are") + " missing; expected " + kTaskForm;
  }
  if (words.size() > kTaskFields)
    return fields_counted(words.size()) + "'" + joined(words, kTaskFields, words.size()) +
           "' after cubesize would be ignored; expected " + kTaskForm;
  TaskParams params;
  // Every word has already passed as a number, so what can still fail is a cubesize such as
  // 3000000000, which a 64-bit read takes and 32 bits do not.
  if (read_task_text(text.c_str(), params) < kTaskFields)
    return field_is(kCubesizeField, words[kCubesizeField]) + ", beyond 32 bits; " + cubesize_expected();
  return limits_problem(params, words);
}

}  // namespace tarq
