// What tarq-host says of itself, made from its command table: the help a
// terminal shows (every line within 80 columns), the man page, and the bash
// completion the package installs. main.cpp hands the table over as text.
#ifndef TARQ_MANUAL_H
#define TARQ_MANUAL_H

#include <string>
#include <string_view>
#include <vector>

namespace tarq {

struct OptionDoc {
  std::string name;   // "--jobs"
  std::string short_name;  // "-j", or ""
  std::string value;  // what the usage calls its value; empty: it takes none
  std::string help;
};

struct SubcommandDoc {
  std::string name;
  std::string operands;       // before the options in its usage
  std::string options;        // groups of "a|b" alternatives, blank-separated; a line break starts a usage line
  std::string after_options;  // what follows --
  std::string help;           // its description, one paragraph a line
};

struct CommandTable {
  std::vector<SubcommandDoc> subcommands;  // the first is the one run without a name
  std::vector<OptionDoc> options;
};

// The option names an options text of a SubcommandDoc lists, in its order.
std::vector<std::string> option_names(std::string_view options);

// The whole help, or that of one subcommand.
std::string help_text(const CommandTable& table, const std::string& subcommand);
std::string man_page(const CommandTable& table, const std::string& version);
std::string bash_completion(const CommandTable& table);

}  // namespace tarq

#endif
