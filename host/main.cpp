// tarq-host: plays the distributed-computation host on one machine, or hands
// the portions to an engine that runs workers itself.
#include <malloc.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "text/closest_name.h"
#include "commands/commands.h"
#include "commands/engines.h"
#include "task/estimate.h"
#include "text/wording.h"

using tarq::Options;
using tarq::UsageError;

namespace {

double parse_seconds(const std::string& option, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  double s = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || errno != 0 || !(s > 0) || s > 1e9)
    throw UsageError(option + " takes a number of seconds above 0, not '" + value + "'");
  return s;
}

double parse_fraction(const std::string& option, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  double f = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || errno != 0 || !(f > 0 && f <= 1))
    throw UsageError(option + " takes a share of the portions above 0 and at most 1 (0.01 is one in a hundred), not '" +
                     value + "'");
  return f;
}

std::uint64_t parse_seed(const std::string& option, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  unsigned long long seed = std::strtoull(value.c_str(), &end, 10);
  if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0)
    throw UsageError(option + " takes a whole number from 0 to 18446744073709551615, not '" + value + "'");
  return seed;
}

std::vector<std::string> split_words(const std::string& option, const std::string& text, const char* needs) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) throw UsageError(option + " needs " + needs);
  return words;
}

std::string non_empty(const std::string& option, const std::string& value) {
  if (value.empty()) throw UsageError(option + " needs a path, not ''");
  return value;
}

void set_journal_mode(Options& o, tarq::JournalMode mode) {
  if (o.journal != tarq::JournalMode::kRefuseUnfinished && o.journal != mode)
    throw UsageError("--resume and --fresh exclude each other");
  o.journal = mode;
}

struct OptionSpec {
  const char* name;
  std::string value;  // what the usage calls its value; empty: the option takes none
  const char* help;   // its row in the options' list
  void (*set)(Options& o, const std::string& option, const std::string& value);
};

// One line per option.
const std::vector<OptionSpec>& option_specs() {
  static const std::vector<OptionSpec> specs = {
      {"--jobs", "N", "workers at once (Slurm: an element's cores); default the cores here (Slurm: 1)",
       [](Options& o, const std::string& n, const std::string& v) { o.jobs = tarq::parse_count(n, v, 1); o.jobs_given = true; }},
      {"--retries", "N", "further attempts at a portion whose attempt failed; default 2",
       [](Options& o, const std::string& n, const std::string& v) { o.retries = tarq::parse_count(n, v, 0); }},
      {"--timeout", "SECONDS", "an attempt running longer is stopped, its process group too, and fails; default none",
       [](Options& o, const std::string& n, const std::string& v) { o.timeout_seconds = parse_seconds(n, v); }},
      {"--worker-command", "'CMD ARG...'",
       "the worker, split at blanks (no shell), run in the work folder; default tarq-cli beside tarq-host",
       [](Options& o, const std::string& n, const std::string& v) { o.worker_command = split_words(n, v, "a command"); }},
      {"--workdir", "DIR", "the work folder; the result is DIR/../tasks/tarq/result.dat; default tarq-run/NAME/host, NAME made from the task",
       [](Options& o, const std::string& n, const std::string& v) { o.workdir = non_empty(n, v); }},
      {"--library", "PATH", "the problem library; default libtarq-srv.so found from tarq-host's own folder",
       [](Options& o, const std::string& n, const std::string& v) { o.library = non_empty(n, v); }},
      {"--plot", "FILE.png", "draw the result when the run ends (.png, .svg or .pdf); default none",
       [](Options& o, const std::string& n, const std::string& v) { o.plot = non_empty(n, v); }},
      {"-o", "FILE.png", "the picture to draw (.png, .svg or .pdf); default RESULT's name ending in .png",
       [](Options& o, const std::string& n, const std::string& v) { o.plot = non_empty(n, v); }},
      {"--resume", "", "carry on with the run the work folder's journal holds; without a TASK, the journal's",
       [](Options& o, const std::string&, const std::string&) { set_journal_mode(o, tarq::JournalMode::kResume); }},
      {"--fresh", "", "start over, although the work folder holds a run of another or an unfinished task",
       [](Options& o, const std::string&, const std::string&) { set_journal_mode(o, tarq::JournalMode::kFresh); }},
      {tarq::kNoSpaceCheckOption, "", "run although the expected result exceeds the free space of its file system",
       [](Options& o, const std::string&, const std::string&) { o.space_check = false; }},
      {"--json", "", "the state as one JSON object, for scripts",
       [](Options& o, const std::string&, const std::string&) { o.json = true; }},
      {"--verify", "FRACTION",
       "compute that share of the portions, picked at random, on two worker slots (on Slurm, two nodes) and record "
       "them only when alike; a third settles a disagreement, and one outvoted twice ends the run; --jobs 3 or more "
       "(on Slurm, 3 nodes); default none",
       [](Options& o, const std::string& n, const std::string& v) { o.verify = parse_fraction(n, v); }},
      {"--verify-seed", "N", "the seed that picks --verify's portions, to pick the same again; default a random one, printed",
       [](Options& o, const std::string& n, const std::string& v) { o.verify_seed = parse_seed(n, v); }},
      {"--engine", tarq::engine_names("|"), "where the workers run: here, or as one Slurm job array; default local",
       [](Options& o, const std::string& n, const std::string& v) {
         tarq::check_engine_name(n, v);
         o.engine = v;
       }},
      {"--chunk", "K", "Slurm: portions an array element; default a few seconds of work by the cost estimate",
       [](Options& o, const std::string& n, const std::string& v) { o.chunk = tarq::parse_count(n, v, 1); }},
      {"--max-running", "N", "Slurm: the array's %N throttle; default none",
       [](Options& o, const std::string& n, const std::string& v) { o.max_running = tarq::parse_count(n, v, 1); }},
      {"--sbatch-args", "'ARG...'", "Slurm: words for sbatch, split at blanks (no shell); default none",
       [](Options& o, const std::string& n, const std::string& v) { o.sbatch_args = split_words(n, v, "at least one word"); }},
  };
  return specs;
}

struct Subcommand {
  const char* name;
  const char* operands;  // before the options in its usage
  // The options it takes, in the order its usage lists them: "a|b" are
  // alternatives, a line break starts a new line of the usage.
  const char* options;
  const char* after_options;  // in its usage: what follows --
  const char* help;           // lines under its usage
  int (*handler)(const Options& o);
};

// One line per subcommand; the first is the one run without a name.
const Subcommand kSubcommands[] = {
    {"run", "[TASK]",
     "--jobs --retries --timeout\n--worker-command --workdir --library\n--plot --resume|--fresh --no-space-check\n"
     "--verify --verify-seed\n--engine --chunk --max-running --sbatch-args",
     "",
     "runs the portions of TASK, each answer checked and journaled as it comes;\n"
     "the workers are long-lived tarq-batch processes, many portions each;\n"
     "with --worker-command, each portion is one process of that command",
     tarq::commands::run},
    {"portions", "TASK", "--library", "", "prints every portion text of TASK, one a line, for workers run by hand",
     tarq::commands::portions},
    {"record", "TASK FILE...", "--workdir --library --resume|--fresh", "",
     "records answer files made elsewhere, each FILE as the portion numbered\n"
     "by the last run of digits in its name",
     tarq::commands::record},
    {"plot", "RESULT", "-o", "", "draws the picture of a result file", tarq::commands::plot},
    {"status", "[RESULT]", "--workdir --json", "",
     "shows the runs under tarq-run/, one a line, or the run in --workdir's folder\n"
     "or RESULT's in full, read without its lock, from any terminal;\n"
     "exit status 0 finished, 1 not finished and no host running, 3 running,\n"
     "4 no run in the folder",
     tarq::commands::status},
    {"work", "CHUNK ANSWERS", "--retries --timeout", "-- WORKER ARG...", "one element of a Slurm job array",
     tarq::commands::work},
};

const Subcommand* subcommand_named(const std::string& name) {
  for (const Subcommand& c : kSubcommands)
    if (name == c.name) return &c;
  return nullptr;
}

const OptionSpec* option_named(const std::string& name) {
  for (const OptionSpec& s : option_specs())
    if (name == s.name) return &s;
  return nullptr;
}

bool takes(const Subcommand& command, const std::string& option) {
  std::string options = command.options;
  for (char& c : options)
    if (c == '|') c = ' ';
  std::istringstream names(options);
  for (std::string name; names >> name;)
    if (name == option) return true;
  return false;
}

// "[--jobs N]", "[--resume | --fresh]": a group of alternatives as the usage shows it.
std::string usage_of(const std::string& alternatives) {
  std::string shown, rest = alternatives;
  for (std::size_t bar; !rest.empty(); rest = bar == std::string::npos ? "" : rest.substr(bar + 1)) {
    bar = rest.find('|');
    const OptionSpec* spec = option_named(rest.substr(0, bar));
    shown += (shown.empty() ? "" : " | ") + std::string(spec->name) + (spec->value.empty() ? "" : " " + spec->value);
  }
  return "[" + shown + "]";
}

const std::string kIndent(17, ' ');

// Its lines of the usage, the first begun with `lead`, then its help.
std::string usage_of(const Subcommand& c, const std::string& lead) {
  std::string text = lead + (&c == &kSubcommands[0] ? "[" + std::string(c.name) + "]" : std::string(c.name)) + " " +
                     c.operands;
  std::istringstream lines(c.options);
  bool first_line = true;
  for (std::string line; std::getline(lines, line); first_line = false) {
    if (!first_line) text += "\n" + kIndent;
    std::istringstream groups(line);
    bool first_group = true;
    for (std::string group; groups >> group; first_group = false)
      text += (first_line || !first_group ? " " : "") + usage_of(group);
  }
  if (*c.after_options != '\0') text += std::string(" ") + c.after_options;
  text += "\n";
  std::istringstream help(c.help);
  for (std::string line; std::getline(help, line);) text += kIndent + line + "\n";
  return text;
}

// One row an option, in the table's order: all of them, or those `only` takes.
std::string option_rows(const Subcommand* only) {
  std::string rows = "options:\n";
  for (const OptionSpec& s : option_specs()) {
    if (only != nullptr && !takes(*only, s.name)) continue;
    std::string shown = "  " + std::string(s.name) + (s.value.empty() ? "" : " " + s.value);
    rows += shown + std::string(shown.size() < 31 ? 33 - shown.size() : 2, ' ') + s.help + "\n";
  }
  return rows;
}

std::string help_trailer() {
  return "TASK is the task argument text \"a1 a2 b1 b2 c1 c2 step cubesize\", default \"" +
         std::string(tarq::kDefaultTask) + "\".\n"
         "-- ends the options, so that anything after it is an operand.\n"
         "exit status: 0 done, 1 a portion or the run failed, 2 a usage mistake,\n"
         "             75 another host holds the work folder or its result (try later),\n"
         "             130 interrupted, 255 the library's fatal failure\n";
}

// The whole help, or one subcommand's.
std::string help(const std::string& subcommand) {
  if (const Subcommand* c = subcommand_named(subcommand))
    return usage_of(*c, "usage: tarq-host ") + (*c->options != '\0' ? option_rows(c) : "") + help_trailer();
  std::string text;
  for (const Subcommand& c : kSubcommands) text += usage_of(c, text.empty() ? "usage: tarq-host " : "       tarq-host ");
  return text + "       tarq-host help [SUBCOMMAND] | SUBCOMMAND --help\n"
         "       tarq-host --version | --help\n" +
         option_rows(nullptr) + help_trailer();
}

std::vector<std::string> subcommand_names() {
  std::vector<std::string> names;
  for (const Subcommand& c : kSubcommands) names.push_back(c.name);
  return names;
}

// The message for a word that names no subcommand, with a guess when one is near.
std::string not_a_subcommand(const std::string& word) {
  std::vector<std::string> names = subcommand_names();
  std::string listed;
  for (const std::string& n : names) listed += (listed.empty() ? "" : ", ") + n;
  names.insert(names.end(), {"help", "--help", "--version"});
  std::optional<std::string> near = tarq::closest_name(word, names);
  return "'" + tarq::escaped_controls(word) + "' is neither a subcommand nor a TASK" +
         (near ? "; did you mean '" + *near + "'?" : " (subcommands: " + listed + ")");
}

// A TASK begins with a number, which may be negative: "-3 3 -6 6 0 1 0.01 50".
bool begins_with_a_number(const std::string& arg) {
  std::string first = arg.substr(0, arg.find_first_of(" \t\n\r\f\v"));
  char* end = nullptr;
  std::strtod(first.c_str(), &end);
  return !first.empty() && *end == '\0';
}

// A first word that a user means as a subcommand: one word, and no number.
bool is_a_word(const std::string& arg) {
  return !arg.empty() && arg[0] != '-' && arg.find_first_of(" \t\n\r\f\v") == std::string::npos &&
         !begins_with_a_number(arg);
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;
  if (!args.empty() && args[0] == "help") {
    o.command = "help";
    if (args.size() > 2) throw UsageError("help takes one SUBCOMMAND at most");
    if (args.size() == 2 && subcommand_named(args[1]) == nullptr) throw UsageError(not_a_subcommand(args[1]));
    if (args.size() == 2) o.help_of = args[1];
    return o;
  }
  const Subcommand* command = !args.empty() ? subcommand_named(args[0]) : nullptr;
  if (command != nullptr)
    ++i;
  else if (!args.empty() && is_a_word(args[0]))
    throw UsageError(not_a_subcommand(args[0]));
  else
    command = &kSubcommands[0];
  bool named = i == 1;
  o.command = command->name;
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      o.positional.insert(o.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    bool is_option = (arg.size() > 2 && arg.compare(0, 2, "--") == 0) ||
                     (arg.size() > 1 && arg[0] == '-' && !begins_with_a_number(arg));
    if (!is_option) {
      o.positional.push_back(arg);
      continue;
    }
    std::string value;
    bool has_value = false;
    if (std::size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "--help" || arg == "-h") {
      o.command = "help";
      if (named) o.help_of = command->name;
      return o;
    }
    if (arg == "--version") {
      o.command = "version";
      return o;
    }
    const OptionSpec* spec = option_named(arg);
    if (spec == nullptr) {
      std::vector<std::string> names;
      std::optional<std::string> near;
      for (const OptionSpec& s : option_specs()) {
        if (!takes(*command, s.name)) continue;  // a guess the subcommand would refuse helps nobody
        names.push_back(s.name);
        // "-j": the one long option of that letter, if there is one.
        if (arg.size() == 2 && std::string(s.name).rfind("-" + arg, 0) == 0) near = near ? "" : s.name;
      }
      if (arg.size() > 2) near = tarq::closest_name(arg, names);
      if (near && near->empty()) near.reset();
      throw UsageError("unknown option '" + arg + "'" + (near ? "; did you mean " + *near + "?" : ""));
    }
    if (!takes(*command, arg)) throw UsageError(o.command + " does not take " + arg);
    bool takes_value = !spec->value.empty();
    if (!takes_value && has_value) throw UsageError(arg + " takes no value");
    if (takes_value && !has_value) {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      value = args[++i];
    }
    spec->set(o, arg, value);
    o.given.emplace_back(arg, value);
  }
  tarq::refuse_other_engines_options(o);
  if (o.verify_seed && o.verify == 0) throw UsageError("--verify-seed needs --verify");
  if (o.verify > 0) tarq::refuse_unverifiable(o);
  return o;
}

// A run can end well with its summary lost, as on a full disk.
int with_stdout_written(int status) {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  std::fprintf(stderr, "tarq-host: cannot write to stdout: %s\n", std::strerror(errno));
  return status == 0 ? 1 : status;
}

}  // namespace

bool tarq::option_takes_value(const std::string& option) {
  const OptionSpec* spec = option_named(option);
  return spec != nullptr && !spec->value.empty();
}

int main(int argc, char** argv) {
  // Answers are allocated on the engine's loop and freed on the recorder's
  // thread, and glibc gave the freed top of the heap back each time: the
  // loop took 33,000 page faults on the 9,000-portion task, an eighth of its
  // time. Kept back, the heap stays as large as the answers under way.
  mallopt(M_TOP_PAD, 64 << 20);
  try {
    Options o = parse(argc, argv);
    if (o.command == "help") {
      std::fputs(help(o.help_of).c_str(), stdout);
      return with_stdout_written(0);
    }
    if (o.command == "version") {
      std::printf("tarq-host %s\n", TARQ_VERSION);
      return with_stdout_written(0);
    }
    return with_stdout_written(subcommand_named(o.command)->handler(o));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tarq-host: %s (see tarq-host --help)\n", e.what());
    return 2;
  } catch (const tarq::BusyError& e) {
    std::fprintf(stderr, "tarq-host: %s\n", e.what());
    return tarq::kBusyStatus;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarq-host: %s\n", e.what());
    return 1;
  }
}
