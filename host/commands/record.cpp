// `tarq-host record`: sets the task up and records answer files made by
// workers run elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "task/answer_check.h"
#include "store/attempts_log.h"
#include "commands/commands.h"
#include "store/plain_files.h"
#include "run/intake.h"
#include "run/recorder.h"
#include "sys/shell_words.h"
#include "sys/srv_library.h"
#include "text/wording.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// An answer file's text; never waits on a FIFO, and a read that fails fails the record.
std::string read_answer_file(const fs::path& path) { return read_file(path, "the answer file " + path.string()); }

// "a folder" for what is there and is no regular file (a link counts as what it names); "" else.
std::string not_plain(const fs::path& path) {
  struct stat st;
  // A path that cannot be examined also gives "", so a missing file is not called a folder or the
  // like; it is left to the read that follows.
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  return file_kind(st.st_mode);
}

// The portion number in a file's name: its last run of digits; -1 when it has more than ten.
std::optional<long long> number_in_name(const fs::path& file) {
  // Only the last path component is searched, so digits in folder names do not count.
  // "part-0042.txt" gives 42, but "part7.v2" gives 2, since the last run of digits wins.
  std::string name = file.filename().string();
  std::size_t end = name.find_last_of("0123456789");
  if (end == std::string::npos) return std::nullopt;
  // Searching backwards from the last digit finds the character just before the run; npos means
  // that the name starts with the run.
  std::size_t begin = name.find_last_not_of("0123456789", end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  // Ten digits always fit a long long, so stoll below cannot overflow; the -1 for longer runs is
  // below 1 and ends up among the numbers outside the task.
  if (end + 1 - begin > 10) return -1;
  return std::stoll(name.substr(begin, end + 1 - begin));
}

// Keeps a refusal readable when many files are wrong: seven items give the first five and " and 2
// more".
std::string first_few(const std::vector<std::string>& items) {
  constexpr std::size_t kListed = 5;
  std::string list;
  for (std::size_t i = 0; i < items.size() && i < kListed; ++i) list += (i > 0 ? ", " : "") + items[i];
  if (items.size() > kListed) list += " and " + std::to_string(items.size() - kListed) + " more";
  return list;
}

// The files by the portion each answers, every one matched and checked
// before set-up deletes the old result; throws naming every file refused.
std::map<long long, fs::path> answer_files_by_portion(const std::vector<fs::path>& files, const Session& session) {
  std::map<long long, fs::path> by_number;
  std::vector<std::string> not_files, without_number, outside, twice, journaled;
  for (const fs::path& f : files) {
    std::optional<long long> number = number_in_name(f);
    // The 0 is only a filler for a name without digits, which a branch below catches before n is
    // looked at.
    long long n = number.value_or(0);
    // The first test that matches decides, so a file is listed under one problem only. The range
    // test must precede the casts to int and the journal lookup. Portions the journal holds never
    // enter by_number, so two files for one such portion are both listed as journaled, not as
    // given twice.
    if (std::string kind = not_plain(f); !kind.empty())
      not_files.push_back(f.string() + " (" + kind + ")");
    else if (!number)
      without_number.push_back(f.string());
    else if (n < 1 || n > session.total())
      outside.push_back(f.string());
    else if (by_number.count(n) != 0)
      twice.push_back(std::to_string(n) + " (" + by_number[n].string() + ", " + f.string() + ")");
    else if (session.journaled(static_cast<int>(n)))
      journaled.push_back(f.string());
    else
      by_number[n] = f;
  }
  std::string problems;
  // Joins the non-empty lists with "; " into one message, so that a single attempt shows all the
  // problems with names and numbers.
  auto add = [&](const std::vector<std::string>& items, const std::string& what) {
    if (!items.empty()) problems += (problems.empty() ? "" : "; ") + what + ": " + first_few(items);
  };
  add(not_files, "not regular files");
  add(without_number, "no portion number in the name of");
  add(outside, "a number outside the task's portions 1.." + std::to_string(session.total()) + " in");
  add(twice, "portions given twice");
  add(journaled, "portions the journal holds already in");
  if (!problems.empty()) throw UsageError("nothing recorded, " + problems);
  // Contents are read only once every name has passed. Each answer is checked against the text of
  // its own portion, and the first one refused ends the command while the old result is still
  // untouched.
  for (const auto& [n, f] : by_number) {
    char text[kPortionTextCapacity];
    write_portion_text(text, session.task(), session.grid(), static_cast<int>(n));
    if (std::string why = check_answer(text, read_answer_file(f)); !why.empty())
      throw std::runtime_error("nothing recorded: the answer file " + f.string() + " of portion " + std::to_string(n) +
                               " is refused: " + why);
  }
  return by_number;
}

// Each file's answer, checked again as read, to the recorder.
void record_files(SrvLibrary& srv, Recorder& recorder, const std::map<long long, fs::path>& by_number) {
  // The map is ordered by portion number, so answers are recorded in that order, whatever the
  // order of the arguments.
  for (const auto& [n, f] : by_number) {
    // Read anew rather than kept from the first pass: the bytes checked here are the very ones
    // recorded, even if the file has changed since.
    std::string answer = read_answer_file(f);
    AnswerCheck check = check_portion_answer(srv, static_cast<int>(n), answer);
    if (!check.refusal.empty())
      throw std::runtime_error("the answer file " + f.string() + " of portion " + std::to_string(n) + " " + check.refusal);
    // Counted before the answer is moved into the CheckedAnswer, after which its text is no longer
    // there to count.
    long long lines = count_lines(answer);
    recorder.record(static_cast<int>(n), CheckedAnswer{std::move(answer), lines, check.checksum}, false);
  }
  // Reached only when every file was recorded; after a throw the caller drains the recorder
  // instead.
  recorder.finish();
}

}  // namespace

// Failures before set_up leave as exceptions with the old result in place. Later ones are caught
// here, reported with the command that finishes the task, and give 1. Portions still left to do
// are no failure: the status is 0.
int commands::record(const Options& o) {
  if (o.positional.size() < 2) throw UsageError("record needs a TASK and at least one answer FILE");
  std::string task = o.positional[0];
  check_task(task);
  std::vector<fs::path> files;
  // Made absolute before the Session exists, because it enters the work folder and relative paths
  // would then name other files.
  for (std::size_t i = 1; i < o.positional.size(); ++i) files.push_back(fs::absolute(o.positional[i]));
  std::string library = library_of(o.library);
  SrvLibrary srv(library);
  Session session(srv, task, workdir_of(o, task), o.journal);
  std::map<long long, fs::path> by_number = answer_files_by_portion(files, session);

  // The command that finishes this task, from any folder.
  std::vector<std::string> finish = {own_path(), "run", task, "--resume", "--workdir", session.workdir()};
  if (!o.library.empty()) finish.insert(finish.end(), {"--library", library});
  // The journal is declared before the recorder that writes to it, so it is destroyed after it.
  JournalWriter journal = session.set_up();
  Recorder recorder(srv, journal, session.result(), session.result_size(), session.stderr_log());
  try {
    record_files(srv, recorder, by_number);
  } catch (const std::exception& e) {
    // Drained before the message, so that the count printed comes after answers already taken have
    // been dealt with.
    recorder.drain();
    std::fprintf(stderr, "tarq-host: %s\ntarq-host: stopped; %lld of %s recorded in %s; finish with: %s\n", e.what(),
                 session.journaled_count() + recorder.portions(), counted(session.total(), "portion", "portions").c_str(),
                 session.result().c_str(), shell_command(finish).c_str());
    return 1;
  }
  // The number of arguments is also the number of portions recorded, since two files for one
  // portion were refused earlier.
  std::printf("tarq-host: %s, %s\nresult: %s\n", counted(static_cast<long long>(files.size()), "answer file", "answer files").c_str(),
              counted(recorder.root_lines(), "root line", "root lines").c_str(), session.result().c_str());
  // With 100 portions, 40 journaled before and 3 recorded now, 57 are left.
  long long left = session.total() - session.journaled_count() - recorder.portions();
  if (left > 0)
    std::printf("tarq-host: %lld of %s still to do: %s\n", left, counted(session.total(), "portion", "portions").c_str(),
                shell_command(finish).c_str());
  return 0;
}

}  // namespace tarq
