// tarq-host: plays the distributed-computation host on one machine, or hands
// the portions to an engine that runs workers itself.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "engines.h"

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
  void (*set)(Options& o, const std::string& option, const std::string& value);
};

// One line per option.
const std::vector<OptionSpec>& option_specs() {
  static const std::vector<OptionSpec> specs = {
      {"--jobs", "N", [](Options& o, const std::string& n, const std::string& v) { o.jobs = tarq::parse_count(n, v, 1); o.jobs_given = true; }},
      {"--retries", "N", [](Options& o, const std::string& n, const std::string& v) { o.retries = tarq::parse_count(n, v, 0); }},
      {"--timeout", "SECONDS", [](Options& o, const std::string& n, const std::string& v) { o.timeout_seconds = parse_seconds(n, v); }},
      {"--worker-command", "'CMD ARG...'", [](Options& o, const std::string& n, const std::string& v) { o.worker_command = split_words(n, v, "a command"); }},
      {"--workdir", "DIR", [](Options& o, const std::string& n, const std::string& v) { o.workdir = non_empty(n, v); }},
      {"--library", "PATH", [](Options& o, const std::string& n, const std::string& v) { o.library = non_empty(n, v); }},
      {"--plot", "FILE.png", [](Options& o, const std::string& n, const std::string& v) { o.plot = non_empty(n, v); }},
      {"-o", "FILE.png", [](Options& o, const std::string& n, const std::string& v) { o.plot = non_empty(n, v); }},
      {"--engine", tarq::engine_names("|"), [](Options& o, const std::string& n, const std::string& v) {
         tarq::check_engine_name(n, v);
         o.engine = v;
       }},
      {"--chunk", "K", [](Options& o, const std::string& n, const std::string& v) { o.chunk = tarq::parse_count(n, v, 1); }},
      {"--max-running", "N", [](Options& o, const std::string& n, const std::string& v) { o.max_running = tarq::parse_count(n, v, 1); }},
      {"--sbatch-args", "'ARG...'", [](Options& o, const std::string& n, const std::string& v) { o.sbatch_args = split_words(n, v, "at least one word"); }},
      {"--resume", "", [](Options& o, const std::string&, const std::string&) { set_journal_mode(o, tarq::JournalMode::kResume); }},
      {"--fresh", "", [](Options& o, const std::string&, const std::string&) { set_journal_mode(o, tarq::JournalMode::kFresh); }},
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
  const char* help;           // a line under its usage; "" for none
  int (*handler)(const Options& o);
};

// One line per subcommand; the first is the one run without a name.
const Subcommand kSubcommands[] = {
    {"run", "[TASK]",
     "--jobs --retries --timeout\n--worker-command --workdir --library\n--plot --resume|--fresh\n"
     "--engine --chunk --max-running --sbatch-args",
     "", "long-lived tarq-batch workers; one process a portion with --worker-command", tarq::commands::run},
    {"portions", "TASK", "--library", "", "", tarq::commands::portions},
    {"record", "TASK FILE...", "--workdir --library --resume|--fresh", "", "", tarq::commands::record},
    {"plot", "RESULT", "-o", "", "", tarq::commands::plot},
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

std::string usage() {
  const std::string indent(17, ' ');
  std::string text;
  for (const Subcommand& c : kSubcommands) {
    text += text.empty() ? "usage: tarq-host " : "       tarq-host ";
    text += (&c == &kSubcommands[0] ? "[" + std::string(c.name) + "]" : std::string(c.name)) + " " + c.operands;
    std::istringstream lines(c.options);
    bool first_line = true;
    for (std::string line; std::getline(lines, line); first_line = false) {
      if (!first_line) text += "\n" + indent;
      std::istringstream groups(line);
      bool first_group = true;
      for (std::string group; groups >> group; first_group = false)
        text += (first_line || !first_group ? " " : "") + usage_of(group);
    }
    if (*c.after_options != '\0') text += std::string(" ") + c.after_options;
    text += "\n";
    if (*c.help != '\0') text += indent + "(" + c.help + ")\n";
  }
  return text + "       tarq-host --version | --help\n"
         "TASK is the task argument text \"a1 a2 b1 b2 c1 c2 step cubesize\", default \"" + tarq::kDefaultTask + "\".\n"
         "-- ends the options. record matches each FILE to the portion numbered by the\n"
         "last run of digits in its name.\n"
         "exit status: 0 done, 1 a portion or the run failed, 2 a usage mistake,\n"
         "             130 interrupted, 255 the library's fatal failure\n";
}

Options parse(int argc, char** argv) {
  Options o;
  o.command_line.assign(argv, argv + argc);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;
  const Subcommand* command = !args.empty() ? subcommand_named(args[0]) : nullptr;
  if (command != nullptr)
    ++i;
  else
    command = &kSubcommands[0];
  o.command = command->name;
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      o.positional.insert(o.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    bool is_option = (arg.size() > 2 && arg.compare(0, 2, "--") == 0) || arg == "-o";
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
    if (arg == "--help" || arg == "--version") {
      o.command = arg.substr(2);
      return o;
    }
    const OptionSpec* spec = option_named(arg);
    if (spec == nullptr) throw UsageError("unknown option '" + arg + "'");
    if (!takes(*command, arg)) throw UsageError("tarq-host " + o.command + " does not take " + arg);
    bool takes_value = !spec->value.empty();
    if (!takes_value && has_value) throw UsageError(arg + " takes no value");
    if (takes_value && !has_value) {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      value = args[++i];
    }
    spec->set(o, arg, value);
  }
  tarq::refuse_other_engines_options(o);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options o = parse(argc, argv);
    if (o.command == "help") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
    if (o.command == "version") {
      std::printf("tarq-host %s\n", TARQ_VERSION);
      return 0;
    }
    return subcommand_named(o.command)->handler(o);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tarq-host: %s (see tarq-host --help)\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarq-host: %s\n", e.what());
    return 1;
  }
}
