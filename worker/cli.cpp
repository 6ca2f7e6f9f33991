#include "cli.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace tarq {

int run_worker(ScanFunction scan) {
  // A closed pipe is reported as a write error with its own message, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  Portion portion;
  int fields = read_portion_text(stdin, portion);
  if (fields < 12) {
    std::fprintf(stderr, "tarq-cli: portion text has %d of 12 fields: field %d (%s) is missing or malformed\n",
                 fields, fields + 1, kPortionTextFields[fields]);
    return 2;
  }
  if (portion.n2 < 1 || portion.n3 < 1 || !fits_int32(static_cast<long long>(portion.n2) * portion.n3)) {
    std::fprintf(stderr,
                 "tarq-cli: portion text has n2 %d and n3 %d: each must be at least 1 and n2*n3 within 32 bits\n",
                 portion.n2, portion.n3);
    return 2;
  }

  Output out(STDOUT_FILENO);
  scan(portion, out);
  if (!out.flush()) {
    std::fprintf(stderr, "tarq-cli: cannot write the roots to standard output: %s\n", std::strerror(out.error()));
    return 1;
  }
  return 0;
}

}  // namespace tarq
