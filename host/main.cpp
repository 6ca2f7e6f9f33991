// tarq-host: plays the distributed-computation host on one machine, or hands
// the portions to an engine that runs workers itself.
#include <malloc.h>

#include <algorithm>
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
#include "commands/manual.h"
#include "task/estimate.h"
#include "text/wording.h"

using tarq::OptionSpec;
using tarq::Subcommand;
using tarq::Options;
using tarq::UsageError;

namespace {

// Reads the whole value or refuses it: "5s" leaves end at the "s". The negated comparison also
// catches NaN, and the upper limit catches infinity. errno is cleared first because strtod sets it
// only on a range error.
double parse_seconds(const std::string& option, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  double s = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || errno != 0 || !(s > 0) || s > 1e9)
    throw UsageError(option + " takes a number of seconds above 0, not '" + value + "'");
  return s;
}

// The range test is negated as a whole so that NaN, which fails both comparisons, is refused too.
// Since 0 is refused here, parse can read a share of 0 as "--verify was not given".
double parse_fraction(const std::string& option, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  double f = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || errno != 0 || !(f > 0 && f <= 1))
    throw UsageError(option + " takes a share of the portions above 0 and at most 1 (0.01 is one in a hundred), not '" +
                     value + "'");
  return f;
}

// The first character must be a digit because strtoull by itself skips blanks and accepts a sign:
// "-1" would quietly become 18446744073709551615. A number too large for 64 bits is caught through
// errno.
std::uint64_t parse_seed(const std::string& option, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  unsigned long long seed = std::strtoull(value.c_str(), &end, 10);
  if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0)
    throw UsageError(option + " takes a whole number from 0 to 18446744073709551615, not '" + value + "'");
  return seed;
}

// An empty value does get this far: "--plot=" counts as an option with a value, and that value is
// ''.
std::string non_empty(const std::string& option, const std::string& value) {
  if (value.empty()) throw UsageError(option + " needs a path, not ''");
  return value;
}

// kRefuseUnfinished stands for no choice made yet. Giving the same option twice is accepted;
// giving the other one after it throws, in either order.
void set_journal_mode(Options& o, tarq::JournalMode mode) {
  if (o.journal != tarq::JournalMode::kRefuseUnfinished && o.journal != mode)
    throw UsageError("--resume and --fresh exclude each other");
  o.journal = mode;
}

// One line per option; the engines' own come last.
std::vector<OptionSpec> all_option_specs() {
  // Each entry holds the name, the value's placeholder, the help and the setter. An empty
  // placeholder makes the option a flag: take_option then refuses a value for it. A new entry is
  // accepted on the command line only once a subcommand's option string names it as well, because
  // takes() looks there.
  std::vector<OptionSpec> specs = {
      {"--jobs", "N", "workers at once" + tarq::engine_notes(&tarq::EngineNotes::jobs) + "; default the cores here" +
                          tarq::engine_notes(&tarq::EngineNotes::jobs_default),
       [](Options& o, const std::string& n, const std::string& v) { o.jobs = tarq::parse_count(n, v, 1); o.jobs_given = true; }},
      {"--retries", "N", "further attempts at a portion whose attempt failed; default 2",
       [](Options& o, const std::string& n, const std::string& v) { o.retries = tarq::parse_count(n, v, 0); }},
      {"--timeout", "SECONDS", "an attempt running longer is stopped, its process group too, and fails; default none",
       [](Options& o, const std::string& n, const std::string& v) { o.timeout_seconds = parse_seconds(n, v); }},
      {"--worker-command", "'CMD ARG...'",
       "the worker, split at blanks (no shell), run in the work folder, one process a portion; default "
       "long-lived tarq-batch workers beside tarq-host, many portions each",
       [](Options& o, const std::string& n, const std::string& v) { o.worker_command = tarq::split_words(n, v, "a command"); }},
      {"--workdir", "DIR", "the work folder; the result is DIR/../tasks/tarq/result.dat; default tarq-run/NAME/host, NAME made from the task",
       [](Options& o, const std::string& n, const std::string& v) { o.workdir = non_empty(n, v); }},
      {"--library", "PATH", "the problem library; default libtarq-srv.so found from tarq-host's own folder",
       [](Options& o, const std::string& n, const std::string& v) { o.library = non_empty(n, v); }},
      {"--plot", "FILE.png", "draw the result when the run ends (.png, .svg or .pdf); default none",
       [](Options& o, const std::string& n, const std::string& v) { o.plot = non_empty(n, v); }},
      {"-o", "FILE", "plot: the picture (.png, .svg, .pdf; default RESULT's name in .png); export, run: as --output",
       [](Options& o, const std::string& n, const std::string& v) { o.output = non_empty(n, v); }},
      {"--output", "FILE", "export the result, the format by the ending: .nc (NetCDF), .npy (NumPy) or .csv",
       [](Options& o, const std::string& n, const std::string& v) { o.output = non_empty(n, v); }},
      {"--size", "WxH", "the picture's width and height in pixels; default fitted to the box's shape",
       [](Options& o, const std::string& n, const std::string& v) { o.picture.size = tarq::parse_picture_size(n, v); }},
      {"--title", "TEXT", "the picture's title; default the function, the task and its distinct roots",
       [](Options& o, const std::string&, const std::string& v) { o.picture.title = v; }},
      {"--z-range", "LOW:HIGH", "the z range of the picture's colour scale; default the roots' own",
       [](Options& o, const std::string& n, const std::string& v) { o.picture.z_range = tarq::parse_z_range(n, v); }},
      {"--resume", "", "carry on with the run the work folder's journal holds; without a TASK, the journal's",
       [](Options& o, const std::string&, const std::string&) { set_journal_mode(o, tarq::JournalMode::kResume); }},
      {"--fresh", "", "start over, although the work folder holds a run of another or an unfinished task",
       [](Options& o, const std::string&, const std::string&) { set_journal_mode(o, tarq::JournalMode::kFresh); }},
      {tarq::kNoSpaceCheckOption, "", "run although the expected result exceeds the free space of its file system",
       [](Options& o, const std::string&, const std::string&) { o.space_check = false; }},
      {"--dry-run", "", "print the estimate of the run (portions, lines, bytes, seconds, free space) and stop, touching nothing",
       [](Options& o, const std::string&, const std::string&) { o.dry_run = true; }},
      {"--json", "", "status: the state as one JSON object; run: a summary as one JSON object at the end, "
       "alone on stdout (the rest goes to stderr)",
       [](Options& o, const std::string&, const std::string&) { o.json = true; }},
      {"--quiet", "", "no progress and no notices, only errors and what was found wrong; the exit status says the rest",
       [](Options& o, const std::string&, const std::string&) { o.quiet = true; }},
      {"--verify", "FRACTION",
       "compute that share of the portions, picked at random, on two worker slots" +
           tarq::engine_notes(&tarq::EngineNotes::verify_on) +
           " and record them only when alike; a third settles a disagreement, and one outvoted twice ends the run; "
           "--jobs 3 or more" + tarq::engine_notes(&tarq::EngineNotes::verify_needs) + "; default none",
       [](Options& o, const std::string& n, const std::string& v) { o.verify = parse_fraction(n, v); }},
      {"--verify-seed", "N", "the seed that picks --verify's portions, to pick the same again; default a random one, printed",
       [](Options& o, const std::string& n, const std::string& v) { o.verify_seed = parse_seed(n, v); }},
      {"--engine", tarq::engine_names("|"), tarq::engine_option_help(),
       [](Options& o, const std::string& n, const std::string& v) {
         tarq::check_engine_name(n, v);
         o.engine = v;
       }},
  };
  const std::vector<OptionSpec>& engines = tarq::engine_option_specs();
  // Lookup by name returns the first match, so an engine's option that repeated a name from above
  // would never be reached.
  specs.insert(specs.end(), engines.begin(), engines.end());
  return specs;
}

// Built on the first call and kept until the program ends, so the pointers that option_named hands
// out stay valid.
const std::vector<OptionSpec>& option_specs() {
  static const std::vector<OptionSpec> specs = all_option_specs();
  return specs;
}


// One line per subcommand; the first is the one run without a name, the engines' own come last.
std::vector<Subcommand> all_subcommands() {
  // Each entry holds the name, operands, options, text after the options, help and handler. The
  // option string does double duty: it is shown to the user, and takes() reads from it which
  // options the subcommand accepts. Dropping a name there therefore makes parse refuse the option,
  // even though its entry in the option table remains.
  std::vector<Subcommand> table = {
    {"run", "[TASK]",
     "--jobs --retries --timeout\n--worker-command --workdir --library\n--plot -o|--output --resume|--fresh --no-space-check --dry-run\n"
     "--verify --verify-seed\n--engine" + tarq::engine_option_names() + "\n--quiet --json",
     "",
     "runs the portions of TASK, each answer checked and journaled as it comes; the workers are long-lived "
     "tarq-batch processes, many portions each; with --worker-command, each portion is one process of that command",
     tarq::commands::run_reported},
    {"portions", "TASK", "--library", "", "prints every portion text of TASK, one a line, for workers run by hand",
     tarq::commands::portions},
    {"record", "TASK FILE...", "--workdir --library --resume|--fresh", "",
     "records answer files made elsewhere, each FILE as the portion numbered by the last run of digits in its name",
     tarq::commands::record},
    {"plot", "RESULT", "-o --size --title --z-range", "",
     "draws the picture of a result file (or of its NetCDF export)", tarq::commands::plot},
    {"export", "RESULT", "-o|--output --workdir", "",
     "writes a finished result as NetCDF (.nc), NumPy (.npy) or CSV (.csv), read through the journal of its run "
     "(found beside it, or --workdir)",
     tarq::commands::export_result},
    {"status", "[RESULT]", "--workdir --json", "",
     "shows the runs under tarq-run/, one a line, or the run in --workdir's folder or RESULT's in full, read "
     "without its lock, from any terminal",
     tarq::commands::status},
  };
  const std::vector<Subcommand>& engines = tarq::engine_subcommands();
  table.insert(table.end(), engines.begin(), engines.end());
  return table;
}

// Also built once and never changed, as parse holds a pointer into it while it reads the
// arguments. Entry 0 is the default subcommand, so the order of the table matters.
const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = all_subcommands();
  return table;
}

// Gives null for an unknown name, which parse uses to tell a subcommand from a TASK.
const Subcommand* subcommand_named(const std::string& name) {
  for (const Subcommand& c : subcommands())
    if (name == c.name) return &c;
  return nullptr;
}

// Knows the names as the table spells them: "-o" is an entry of its own, but "-j" is found only
// after long_name_of has turned it into "--jobs".
const OptionSpec* option_named(const std::string& name) {
  for (const OptionSpec& s : option_specs())
    if (name == s.name) return &s;
  return nullptr;
}

// Compares whole names, not parts of the string, so a subcommand listing only "--verify-seed"
// would not thereby accept "--verify".
bool takes(const Subcommand& command, const std::string& option) {
  std::vector<std::string> names = tarq::option_names(command.options);
  return std::find(names.begin(), names.end(), option) != names.end();
}

// Short names of options, as make and parallel users type them: "-j 4", "-j4".
const std::pair<const char*, const char*> kShortNames[] = {{"-j", "--jobs"}};

// A short name as its long one: "-j" is "--jobs", and "-j4" "--jobs" with the value 4.
void long_name_of(std::string& arg, std::string& value, bool& has_value) {
  for (const auto& [short_name, long_name] : kShortNames) {
    std::string name = short_name;
    // A longer argument is split only if it has no value yet. "-j=4" arrives as "-j" with the
    // value 4 and is renamed; "-j4=5" arrives as "-j4" with the value 5 and is left alone, to be
    // refused as unknown.
    if (arg.rfind(name, 0) != 0 || (arg.size() > name.size() && has_value)) continue;
    if (arg.size() > name.size()) {
      value = arg.substr(name.size());
      has_value = true;
    }
    arg = long_name;
    return;
  }
}

// The table as the help, the man page and the completion describe it.
tarq::CommandTable command_table() {
  tarq::CommandTable table;
  for (const Subcommand& c : subcommands()) table.subcommands.push_back({c.name, c.operands, c.options, c.after_options, c.help});
  for (const OptionSpec& s : option_specs()) {
    // Stays empty for an option without a short name; if a long name had several, the last one
    // listed would be shown.
    std::string short_name;
    for (const auto& [one, long_name] : kShortNames)
      if (s.name == std::string(long_name)) short_name = one;
    table.options.push_back({s.name, short_name, s.value, s.help});
  }
  return table;
}

std::vector<std::string> subcommand_names() {
  std::vector<std::string> names;
  for (const Subcommand& c : subcommands()) names.push_back(c.name);
  return names;
}

// The message for a word that names no subcommand, with a guess when one is near.
std::string not_a_subcommand(const std::string& word) {
  std::vector<std::string> names = subcommand_names();
  std::string listed;
  for (const std::string& n : names) listed += (listed.empty() ? "" : ", ") + n;
  // Added after the list for the message is made: these words can be suggested as a guess but are
  // not listed as subcommands.
  names.insert(names.end(), {"help", "--help", "--version"});
  std::optional<std::string> near = tarq::closest_name(word, names);
  return "'" + tarq::escaped_controls(word) + "' is neither a subcommand nor a TASK" +
         (near ? "; did you mean '" + *near + "'?" : " (subcommands: " + listed + ")");
}

// A TASK begins with a number, which may be negative: "-3 3 -6 6 0 1 0.01 50".
bool begins_with_a_number(const std::string& arg) {
  // Only the text up to the first blank counts, so a whole TASK in one argument is judged by its
  // first number. An argument that starts with a blank gives an empty piece, and the test for that
  // is needed because strtod stops at the end of an empty string too.
  std::string first = arg.substr(0, arg.find_first_of(" \t\n\r\f\v"));
  char* end = nullptr;
  std::strtod(first.c_str(), &end);
  return !first.empty() && *end == '\0';
}

// A first word that a user means as a subcommand: one word, and no number.
bool is_a_word(const std::string& arg) {
  // Decides whether an unknown first argument is reported as a mistyped subcommand. "rnu" is; "3 3
  // 6" and "7" are not and go on as operands of the default subcommand.
  return !arg.empty() && arg[0] != '-' && arg.find_first_of(" \t\n\r\f\v") == std::string::npos &&
         !begins_with_a_number(arg);
}

// `help [SUBCOMMAND]`, `help --man`, `help --bash-completion`.
Options help_asked(const std::vector<std::string>& args) {
  Options o;
  o.command = "help";
  // args still includes the word "help" itself, so a size of 2 means one operand.
  if (args.size() > 2) throw UsageError("help takes one SUBCOMMAND at most");
  if (args.size() == 2 && (args[1] == "--man" || args[1] == "--bash-completion")) {
    // Cutting off the two dashes leaves "man" or "bash-completion", the very words main compares
    // with.
    o.help_form = args[1].substr(2);
    return o;
  }
  if (args.size() == 2 && subcommand_named(args[1]) == nullptr) throw UsageError(not_a_subcommand(args[1]));
  if (args.size() == 2) o.help_of = args[1];
  return o;
}

// An option that is not in the table, with a guess among those the subcommand takes.
[[noreturn]] void refuse_unknown_option(const Subcommand& command, const std::string& arg) {
  std::vector<std::string> names;
  // For a two-character argument this has three states: unset for no match, a name for exactly
  // one, and an empty string for several. On plot, "-t" finds "--title"; on run, "-r" fits both
  // "--retries" and "--resume", so it ends up empty and is reset below, leaving the message
  // without a guess.
  std::optional<std::string> near;
  for (const OptionSpec& s : option_specs()) {
    if (!takes(command, s.name)) continue;  // a guess the subcommand would refuse helps nobody
    names.push_back(s.name);
    // "-t": the one long option of that letter, if there is one.
    if (arg.size() == 2 && std::string(s.name).rfind("-" + arg, 0) == 0) near = near ? "" : s.name;
  }
  // A longer argument is compared by spelling instead, among the names collected above.
  if (arg.size() > 2) near = tarq::closest_name(arg, names);
  if (near && near->empty()) near.reset();
  throw UsageError("unknown option '" + arg + "'" + (near ? "; did you mean " + *near + "?" : ""));
}

// Takes the option at args[i] into o, and i past its value; false when it
// ends the parse (--help, --version). named: the subcommand was named.
bool take_option(Options& o, const Subcommand& command, bool named, const std::vector<std::string>& args, std::size_t& i) {
  std::string arg = args[i];
  std::string value;
  bool has_value = false;
  // Splits at the first '=' only, so a value may contain more of them: "--title=a=b" gives the
  // value "a=b".
  if (std::size_t eq = arg.find('='); eq != std::string::npos) {
    value = arg.substr(eq + 1);
    arg = arg.substr(0, eq);
    has_value = true;
  }
  // Help and version are handled before the table lookup, so they work with any subcommand
  // although no option string lists them. Returning false makes parse return at once, which skips
  // its checks on combined options.
  if (arg == "--help" || arg == "-h") {
    o.command = "help";
    if (named) o.help_of = command.name;
    return false;
  }
  if (arg == "--version") {
    o.command = "version";
    return false;
  }
  // Must come before the lookup and the takes() test, which both go by the long name.
  long_name_of(arg, value, has_value);
  const OptionSpec* spec = option_named(arg);
  if (spec == nullptr) refuse_unknown_option(command, arg);
  if (!takes(command, arg)) throw UsageError(o.command + " does not take " + arg);
  bool takes_value = !spec->value.empty();
  if (!takes_value && has_value) throw UsageError(arg + " takes no value");
  if (takes_value && !has_value) {
    if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
    // The next argument is taken as it is, even with a leading dash, so "--z-range -1:1" works.
    // Moving i, which is the caller's loop counter, keeps parse from reading the value again as an
    // operand.
    value = args[++i];
  }
  // The setter throws on a bad value, so given holds only accepted options, in the order typed,
  // repeats included, and with "-j" recorded as "--jobs".
  spec->set(o, arg, value);
  o.given.emplace_back(arg, value);
  return true;
}

// The first argument decides: "help" has its own parser, a subcommand's name selects it, another
// plain word is refused, and anything else falls to the default subcommand with no argument
// consumed. Options and operands may then come in any order until "--".
Options parse(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "help") return help_asked(args);
  const Subcommand* command = !args.empty() ? subcommand_named(args[0]) : nullptr;
  if (command == nullptr && !args.empty() && is_a_word(args[0])) throw UsageError(not_a_subcommand(args[0]));
  bool named = command != nullptr;
  if (!named) command = &subcommands()[0];
  Options o;
  o.command = command->name;
  for (std::size_t i = named ? 1 : 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      o.positional.insert(o.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // A negative number is an operand, so "-3 3 -6 6 0 1 0.01 50" is not mistaken for an option. A
    // lone "-" is an operand too, while anything longer that starts with two dashes is treated as
    // an option.
    bool is_option = (arg.size() > 2 && arg.compare(0, 2, "--") == 0) ||
                     (arg.size() > 1 && arg[0] == '-' && !begins_with_a_number(arg));
    if (!is_option)
      o.positional.push_back(arg);
    else if (!take_option(o, *command, named, args, i))
      return o;
  }
  // Checks that concern several options wait until all are read, because "--verify-seed 7 --verify
  // 0.01" is as valid as the reverse order.
  tarq::refuse_other_engines_options(o);
  if (o.verify_seed && o.verify == 0) throw UsageError("--verify-seed needs --verify");
  if (o.verify > 0) tarq::refuse_unverifiable(o);
  return o;
}

// A run can end well with its summary lost, as on a full disk.
int with_stdout_written(int status) {
  // Buffered output may fail only when flushed, and ferror also reports a failure from an earlier
  // write. A lost output turns status 0 into 1, but a status that already tells of a failure is
  // kept.
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  std::fprintf(stderr, "tarq-host: cannot write to stdout: %s\n", std::strerror(errno));
  return status == 0 ? 1 : status;
}

}  // namespace

// Answers false for an unknown name as well as for a flag. It expects names from the table, so
// "-j" gives false while "--jobs" gives true.
bool tarq::option_takes_value(const std::string& option) {
  const OptionSpec* spec = option_named(option);
  return spec != nullptr && !spec->value.empty();
}

// Errors thrown by parse and by the subcommand's handler meet in the one catch below, where the
// exception itself determines the exit status.
int main(int argc, char** argv) {
  // Answers are allocated on the engine's loop and freed on the recorder's
  // thread, and glibc gave the freed top of the heap back each time: the
  // loop took 33,000 page faults on the 9,000-portion task, an eighth of its
  // time. Kept back, the heap stays as large as the answers under way.
  mallopt(M_TOP_PAD, 64 << 20);
  try {
    Options o = parse(argc, argv);
    if (o.command == "help") {
      tarq::CommandTable table = command_table();
      std::string text = o.help_form == "man"               ? tarq::man_page(table, TARQ_VERSION)
                         : o.help_form == "bash-completion" ? tarq::bash_completion(table)
                                                            : tarq::help_text(table, o.help_of);
      std::fputs(text.c_str(), stdout);
      return with_stdout_written(0);
    }
    if (o.command == "version") {
      std::printf("tarq-host %s\n", TARQ_VERSION);
      return with_stdout_written(0);
    }
    // The lookup cannot give null here: apart from "help" and "version", handled above, parse sets
    // command only to a name taken from the table.
    return with_stdout_written(subcommand_named(o.command)->handler(o));
  } catch (const std::exception& e) {
    std::fputs(tarq::failure_line(e).c_str(), stderr);
    return tarq::exit_status_of(e);
  }
}
