// `tarq-host portions`: every portion text of a task, one per line, for
// workers run by hand; the library's console lines go to stderr.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "commands/commands.h"
#include "sys/posix.h"
#include "sys/srv_library.h"

namespace tarq {

namespace fs = std::filesystem;

int commands::portions(const Options& o) {
  if (o.positional.size() != 1) throw UsageError("portions needs exactly one TASK");
  check_task(o.positional[0]);
  SrvLibrary srv(library_of(o.library));
  TaskParams params;
  task_grid_or_refuse(srv, o.positional[0], params);
  // Set-up deletes a result file; do that in a scratch folder, never in a real run's.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string scratch = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/tarq-portions-XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr)
    throw std::runtime_error("cannot make a scratch folder " + scratch + ": " + std::strerror(errno));
  fs::create_directories(scratch + "/host");
  fs::current_path(scratch + "/host");

  {
    StdoutOnStderr console;
    srv.initialize(o.positional[0].c_str());
    console.restore();
  }
  fs::current_path("/");
  fs::remove_all(scratch);

  long long last = srv.getLastPortionNumber();
  for (long long n = srv.getFirstPortionNumber(); n <= last; ++n) std::fputs(srv.getPortion(static_cast<int>(n)), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw std::runtime_error(std::string("cannot write the portion texts: ") + std::strerror(errno));
  return 0;
}

}  // namespace tarq
