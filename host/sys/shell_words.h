// Commands shown to the user to copy into a shell.
#ifndef TARQ_SHELL_WORDS_H
#define TARQ_SHELL_WORDS_H

#include <string>
#include <vector>

namespace tarq {

// The arguments of a command quoted for a POSIX shell, blank-separated.
std::string shell_command(const std::vector<std::string>& argv);

}  // namespace tarq

#endif
