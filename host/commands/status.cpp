// `tarq-host status`: a work folder's run, for another terminal or a script.
#include <chrono>
#include <cstdio>

#include "commands/commands.h"
#include "commands/status_report.h"

namespace tarq {

int commands::status(const Options& o) {
  if (!o.positional.empty()) throw UsageError("status takes no operand, not '" + o.positional[0] + "'; give --workdir DIR");
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  RunStatus s = read_run_status(o.workdir, now);
  std::string text = o.json ? status_json(s) : status_text(s);
  std::fputs(text.c_str(), stdout);
  return status_exit_code(s);
}

}  // namespace tarq
