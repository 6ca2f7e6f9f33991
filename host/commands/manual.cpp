/*
 * Turns a CommandTable into three texts, the terminal help, a roff man page and a bash completion
 * script, and returns them without printing. The help is put together from usage_lines, option_row
 * and exit_status_lines, which all pass their text through wrapped; the man page reuses
 * usage_lines and leaves the rest of the filling to roff. Words that must stay together are joined
 * with kGlue before wrapped breaks the lines and turns the glue back into blanks, so glued text
 * that bypasses wrapped has to be converted by its caller. The table needs at least one
 * subcommand, as the first is taken as the default.
 */
#include "commands/manual.h"

#include <algorithm>
#include <sstream>

#include "commands/options.h"

namespace tarq {

namespace {

constexpr std::size_t kWidth = 80;
const std::string kUsageIndent(17, ' ');  // under "usage: tarq-host "
constexpr std::size_t kHelpColumn = 33;   // where an option's help starts
// Stream extraction does not count this character as white space, so a glued phrase is read as one
// word; being one byte, like the blank it becomes, it leaves the width count right.
constexpr char kGlue = '\x1f';

struct ExitStatus {
  int status;
  const char* meaning;
};
const std::vector<ExitStatus> kRunStatuses = {
    {0, "done"},
    {1, "a portion or the run failed"},
    {2, "a usage mistake"},
    {75, "another host holds the work folder or its result: try again later"},
    {130, "interrupted by SIGINT, SIGTERM or SIGHUP"},
    {255, "the library's fatal failure"},
};
const std::vector<ExitStatus> kStatusStatuses = {
    {0, "the run is finished"},
    {1, "not finished and no host runs it, or the folder cannot be read"},
    {2, "a usage mistake"},
    {3, "a host runs it now"},
    {4, "no run there"},
};
const std::vector<ExitStatus> kPortionsStatuses = {
    {0, "done"}, {1, "it failed"}, {2, "a usage mistake"}, {255, "the library's fatal failure"}};
const std::vector<ExitStatus> kPlainStatuses = {{0, "done"}, {1, "it failed"}, {2, "a usage mistake"}};

// A name without a list of its own, even an unknown one, gets the plain statuses.
const std::vector<ExitStatus>& statuses_of(const std::string& subcommand) {
  if (subcommand == "run" || subcommand == "record") return kRunStatuses;
  if (subcommand == "status") return kStatusStatuses;
  if (subcommand == "portions") return kPortionsStatuses;
  return kPlainStatuses;
}


// text's words in lines of at most kWidth columns, the first begun with
// lead, the others with indent; a word longer than a line has one of its own.
// A \x1f is a blank that joins two words into one.
std::string wrapped(const std::string& text, const std::string& lead, const std::string& indent) {
  std::istringstream words(text);
  std::string out, line = lead;
  bool line_has_words = false;
  for (std::string word; words >> word;) {
    // The 1 is the blank before the word, so a line of exactly 80 is still kept. A line without
    // words is never broken, which keeps a long first word beside its lead.
    if (line_has_words && line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line = indent;
      line_has_words = false;
    }
    line += (line_has_words ? " " : "") + word;
    line_has_words = true;
  }
  // The last line is still pending here; for a text without words this returns the lead alone on a
  // line.
  out += line + "\n";
  // Must come after the breaking: blanks put back earlier would be places to break again.
  std::replace(out.begin(), out.end(), kGlue, ' ');
  return out;
}

// text with its blanks joining its words, kept on one line.
std::string glued(std::string text) {
  std::replace(text.begin(), text.end(), ' ', kGlue);
  return text;
}

std::string task_text() {
  return "TASK is the task argument text \"a1 a2 b1 b2 c1 c2 step cubesize\": x runs from a1 towards a2, y from b1 "
         "towards b2 and z from c1 towards c2, on a grid of that step, cut into cubes of cubesize steps a portion; "
         "default " + glued("\"" + std::string(kDefaultTask) + "\"") + ".";
}

// The pointer leads into the table, so it lasts only as long as the table's options do; null when
// no option has that name.
const OptionDoc* option_named(const CommandTable& table, const std::string& name) {
  for (const OptionDoc& o : table.options)
    if (o.name == name) return &o;
  return nullptr;
}

std::string shown(const OptionDoc& o) { return o.name + (o.value.empty() ? "" : " " + o.value); }

// "[--jobs N]", "[--resume | --fresh]": a group of alternatives as the usage shows it.
std::string group_usage(const CommandTable& table, const std::string& group) {
  std::string text;
  std::istringstream names(group);
  // Splits at the bar only, so "--resume|--fresh" gives two names; one the table does not have is
  // left out.
  for (std::string name; std::getline(names, name, '|');)
    if (const OptionDoc* o = option_named(table, name)) text += (text.empty() ? "" : " | ") + shown(*o);
  return "[" + text + "]";
}

// The usage's lines: the words of a group kept together, each table line a line or more.
std::string usage_lines(const CommandTable& table, const SubcommandDoc& c, const std::string& lead) {
  // Compared by address, so c must be the table's own element: a copy of the first subcommand
  // would lose its brackets, which say that the name can be left out.
  bool is_default = &c == &table.subcommands.front();
  std::vector<std::string> lines = {glued(is_default ? "[" + c.name + "]" : c.name) +
                                    (c.operands.empty() ? "" : " " + glued(c.operands))};
  std::istringstream table_lines(c.options);
  bool first_line = true;
  for (std::string line; std::getline(table_lines, line);) {
    std::string words;
    std::istringstream groups(line);
    for (std::string group; groups >> group;) words += (words.empty() ? "" : " ") + glued(group_usage(table, group));
    // Options "--a|--b --c", line break, "--d" put "[--a | --b] [--c]" after the name and "[--d]"
    // on a second line. When the text starts with a line break, the name's line stays without
    // options.
    if (first_line && !words.empty())
      lines[0] += " " + words;  // the first options go on the name's line
    else if (!first_line)
      lines.push_back(words);
    first_line = false;
  }
  if (!c.after_options.empty()) lines.back() += " " + glued(c.after_options);
  std::string text;
  // Each line is wrapped on its own, so the table's line breaks survive and long lines are broken
  // further.
  for (std::size_t i = 0; i < lines.size(); ++i) text += wrapped(lines[i], i == 0 ? lead : kUsageIndent, kUsageIndent);
  return text;
}

std::string usage_and_help(const CommandTable& table, const SubcommandDoc& c, const std::string& lead) {
  std::string text = usage_lines(table, c, lead);
  std::istringstream paragraphs(c.help);
  for (std::string paragraph; std::getline(paragraphs, paragraph);) text += wrapped(paragraph, kUsageIndent, kUsageIndent);
  return text;
}

std::string option_row(const OptionDoc& o) {
  std::string name = "  " + (o.short_name.empty() ? "" : o.short_name + ", ") + shown(o);
  const std::string indent(kHelpColumn, ' ');
  // At least two blanks must part the name from its help: a name of up to 31 characters shares the
  // line, a longer one gets a line to itself. "  -j, --jobs N" has 14 and is padded with 19 blanks
  // to column 33.
  if (name.size() + 2 > kHelpColumn) return name + "\n" + wrapped(o.help, indent, indent);
  // The padding goes in as part of the lead, because wrapped would shrink a run of blanks inside
  // the text to one.
  return wrapped(o.help, name + std::string(kHelpColumn - name.size(), ' '), indent);
}

std::string exit_status_lines(const std::string& title, const std::vector<ExitStatus>& statuses) {
  std::string text;
  for (const ExitStatus& s : statuses)
    text += (text.empty() ? "" : ", ") + std::to_string(s.status) + kGlue + s.meaning;
  return wrapped(text, title, std::string(title.size(), ' '));
}

bool takes_task(const SubcommandDoc& c) { return c.operands.find("TASK") != std::string::npos; }

// Text as roff prints it: a backslash is \e, a minus that must stay one \-,
// and a line starting with . or ' would be a request.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
    // Looks at the character before the one just added: at the start of the text or after a line
    // break, the zero-width \& goes in front, so ".x" becomes "\&.x" and is printed instead of
    // obeyed.
    if ((c == '.' || c == '\'') && (out.size() == 1 || out[out.size() - 2] == '\n')) out.insert(out.size() - 1, "\\&");
  }
  return out;
}

const char* const kFiles[][2] = {
    {"DIR/journal", "the task, the result's path, then one line N SIZE HASH a recorded portion"},
    {"DIR/lock", "held by the host that runs the folder; it names its pid"},
    {"DIR/attempts.tsv", "every attempt at a portion, how it ended, its bytes and lines"},
    {"DIR/worker-stderr.log", "what workers wrote on stderr, each line with its portion"},
    {"DIR/state", "how a run that ended early ended, for status"},
    {"DIR/slurm-jobs", "the job ids of a Slurm run's arrays"},
    {"DIR/../tasks/tarq/result.dat", "the result: one root line x y z a root"},
    {"DIR/../tasks/tarq/result.dat.owner", "the work folder whose run wrote the result"},
};

const char* const kExamples[][2] = {
    {"tarq-host", "runs the default task on every core here"},
    {"tarq-host \"-3 3 -6 6 0 1 0.005 50\" -j 8 --plot sheet.png", "a finer task, 8 workers, drawn at the end"},
    {"tarq-host run --resume", "carries on with the one unfinished run under tarq-run/"},
    {"tarq-host status --json", "every run under tarq-run/, for a script"},
    {"tarq-host run \"-3 3 -6 6 0 1 0.002 100\" --engine slurm --sbatch-args '--partition=short'",
     "one Slurm job array"},
    {"tarq-host plot tarq-run/-3_3_-6_6_0_1_0.01_50/tasks/tarq/result.dat -o sheet.svg", "draws a result"},
};

// The man page's body from SYNOPSIS to EXAMPLES. Requests such as .TP are written raw and table
// text goes through roff(); escaping a request would print it.
std::string man_sections(const CommandTable& table) {
  std::string page = ".SH SYNOPSIS\n.nf\n";
  // These lines are already broken and indented; the .nf before them keeps roff from filling them
  // into one paragraph.
  for (const SubcommandDoc& c : table.subcommands) page += roff(usage_lines(table, c, "tarq-host "));
  page += roff("tarq-host help [SUBCOMMAND] | --man | --bash-completion\ntarq-host --version | --help\n") + ".fi\n";
  page += ".SH DESCRIPTION\n" + roff("tarq-host runs the portions of a tarq task, the roots of F(x, y, z) = 0 on a grid "
                                      "inside a box, through worker processes here or on a Slurm cluster, checks and "
                                      "journals each answer, resumes a run that was stopped, and draws results.") + "\n";
  for (const SubcommandDoc& c : table.subcommands) {
    page += ".TP\n.B " + roff(c.name) + "\n";
    std::istringstream paragraphs(c.help);
    for (std::string paragraph; std::getline(paragraphs, paragraph);) page += roff(paragraph) + "\n";
  }
  std::string task = task_text();
  // This text does not pass through wrapped, so its glue has to be turned into blanks here, or
  // control characters would end up in the page.
  std::replace(task.begin(), task.end(), kGlue, ' ');
  page += ".PP\n" + roff(task) + "\n.SH OPTIONS\n";
  for (const OptionDoc& o : table.options)
    page += ".TP\n.B " + roff((o.short_name.empty() ? "" : o.short_name + ", ") + shown(o)) + "\n" + roff(o.help) + "\n";
  page += ".SH EXIT STATUS\n";
  for (const std::string title : {"run", "status"}) {
    page += ".PP\n" + roff(title == std::string("run") ? "Of run and record:" : "Of status:") + "\n";
    for (const ExitStatus& s : statuses_of(title)) page += ".TP\n.B " + std::to_string(s.status) + "\n" + roff(s.meaning) + "\n";
  }
  // Written by hand from kPlainStatuses and kPortionsStatuses, so a change to either has to be
  // repeated here.
  page += ".PP\n" + roff("Of the others: 0 done, 1 failed, 2 a usage mistake; portions also 255.") + "\n.SH FILES\n";
  page += roff("DIR is the work folder (--workdir; by default tarq-run/NAME/host, NAME made from the task).") + "\n";
  for (const auto& f : kFiles) page += ".TP\n.I " + roff(f[0]) + "\n" + roff(f[1]) + "\n";
  page += ".SH EXAMPLES\n";
  for (const auto& e : kExamples) page += ".TP\n.B " + roff(e[0]) + "\n" + roff(e[1]) + "\n";
  return page;
}

}  // namespace

// Drops the grouping: bars, blanks and line breaks all part names, so "--a|--b --c" gives three.
std::vector<std::string> option_names(std::string_view options) {
  std::string text(options);
  for (char& c : text)
    if (c == '|') c = ' ';
  std::istringstream names(text);
  std::vector<std::string> found;
  for (std::string name; names >> name;) found.push_back(name);
  return found;
}

std::string help_text(const CommandTable& table, const std::string& subcommand) {
  std::string text;
  // Stays null for "" and for a name the table does not have; both then get the whole help.
  const SubcommandDoc* only = nullptr;
  for (const SubcommandDoc& c : table.subcommands)
    if (c.name == subcommand) only = &c;
  if (only != nullptr) {
    text = usage_and_help(table, *only, "usage: tarq-host ");
  } else {
    for (const SubcommandDoc& c : table.subcommands)
      text += usage_and_help(table, c, text.empty() ? "usage: tarq-host " : "       tarq-host ");
    text += "       tarq-host help [SUBCOMMAND] | SUBCOMMAND --help\n"
            "       tarq-host help --man | --bash-completion\n"
            "       tarq-host --version | --help\n";
  }
  std::vector<std::string> names = only != nullptr ? option_names(only->options) : std::vector<std::string>();
  std::string rows;
  // Rows come in the table's order, whatever order the subcommand lists its options in.
  for (const OptionDoc& o : table.options)
    if (only == nullptr || std::find(names.begin(), names.end(), o.name) != names.end()) rows += option_row(o);
  if (!rows.empty()) text += "options:\n" + rows;
  if (only == nullptr || takes_task(*only)) text += wrapped(task_text(), "", "");
  text += "-- ends the options, so that anything after it is an operand.\n";
  if (only != nullptr) return text + exit_status_lines("exit status: ", statuses_of(only->name));
  return text + exit_status_lines("exit status: ", kRunStatuses) +
         exit_status_lines("exit status of status: ", kStatusStatuses);
}

std::string man_page(const CommandTable& table, const std::string& version) {
  // The title line is a request, so its fixed hyphen is escaped by hand and only the version goes
  // through roff(). The .nh stops roff from hyphenating words at line ends.
  return ".TH TARQ\\-HOST 1 \"\" \"tarq " + roff(version) + "\" \"User Commands\"\n.nh\n.SH NAME\n" +
         roff("tarq-host - run tarq tasks on this machine or a Slurm cluster, and draw their results") + "\n" +
         man_sections(table) + ".SH SEE ALSO\n.BR gnuplot (1),\n.BR sbatch (1),\n.BR squeue (1),\n.BR parallel (1)\n.PP\n" +
         roff("The README and its docs/ folder, installed in PREFIX/share/doc/tarq/ (/usr/share/doc/tarq/ from the "
              "Debian package).") + "\n";
}

namespace {

// What completes an option's value, by the name its usage gives the value.
std::string value_completion(const OptionDoc& o) {
  if (o.value == "DIR") return "compgen -d -- \"$cur\"";
  // Alternatives are offered as fixed words: "a|b" gives compgen -W 'a b'. They are put in single
  // quotes, so a value must not contain one. This test precedes the one for FILE, so a value with
  // a bar is never completed as a file.
  if (o.value.find('|') != std::string::npos) {
    std::string words = o.value;
    for (char& c : words)
      if (c == '|') c = ' ';
    return "compgen -W '" + words + "' -- \"$cur\"";
  }
  if (o.value.find("FILE") != std::string::npos || o.value == "PATH") return "compgen -f -- \"$cur\"";
  return "";  // a number or words to type
}

// The middle of the completion function, which relies on cur, prev and subcommand being set before
// it. It first completes the value of the option just typed, then option names when the current
// word starts with a minus.
std::string completion_cases(const CommandTable& table) {
  std::string text = "  case $prev in\n";
  for (const OptionDoc& o : table.options) {
    if (o.value.empty()) continue;
    std::string names = o.name + (o.short_name.empty() ? "" : "|" + o.short_name);
    std::string how = value_completion(o);
    // The return is there even when nothing can be suggested, so that a number to type is not
    // completed with file names further down.
    text += "    " + names + ") " + (how.empty() ? "" : "COMPREPLY=($(" + how + ")); ") + "return ;;\n";
  }
  text += "  esac\n  if [[ $cur == -* ]]; then\n    case $subcommand in\n";
  for (const SubcommandDoc& c : table.subcommands) {
    std::string words;
    for (const std::string& name : option_names(c.options)) {
      const OptionDoc* o = option_named(table, name);
      if (o != nullptr) words += (words.empty() ? "" : " ") + o->name + (o->short_name.empty() ? "" : " " + o->short_name);
    }
    text += "      " + c.name + ") COMPREPLY=($(compgen -W '" + words + " --help' -- \"$cur\")) ;;\n";
  }
  return text + "    esac\n    return\n  fi\n";
}

}  // namespace

std::string bash_completion(const CommandTable& table) {
  std::string names;
  for (const SubcommandDoc& c : table.subcommands) names += c.name + " ";
  names += "help";
  // The same names joined by bars serve as a shell case pattern, which finds the first subcommand
  // on the command line.
  std::string alternatives = names;
  for (char& c : alternatives)
    if (c == ' ') c = '|';
  return "# bash completion of tarq-host, written from its command table by tarq-host help --bash-completion\n"
         "_tarq_host() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  local subcommand=" + table.subcommands.front().name + " i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
         "      " + alternatives + ") subcommand=${COMP_WORDS[i]}; break ;;\n"
         "    esac\n"
         "  done\n" +
         completion_cases(table) +
         "  if ((COMP_CWORD == 1)); then\n"
         "    COMPREPLY=($(compgen -W '" + names + "' -- \"$cur\"))\n"
         "  elif [[ $subcommand == help ]]; then\n"
         "    COMPREPLY=($(compgen -W '" + names.substr(0, names.rfind(' ')) + "' -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F _tarq_host tarq-host\n";
}

}  // namespace tarq
