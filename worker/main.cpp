// tarq-cli: one portion text on stdin, one root line per root on stdout.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "output.h"
#include "scan.h"
#include "tarq.h"

int main() {
  // A closed pipe is reported as a write error with its own message, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  tarq::Portion portion;
  int fields = tarq::read_portion_text(stdin, portion);
  if (fields < 12) {
    std::fprintf(stderr, "tarq-cli: portion text has %d of 12 fields: field %d (%s) is missing or malformed\n",
                 fields, fields + 1, tarq::kPortionTextFields[fields]);
    return 2;
  }
  if (portion.n2 < 1 || portion.n3 < 1 ||
      !tarq::fits_int32(static_cast<long long>(portion.n2) * portion.n3)) {
    std::fprintf(stderr, "tarq-cli: portion text has n2 %d and n3 %d: each must be at least 1 and n2*n3 within 32 bits\n",
                 portion.n2, portion.n3);
    return 2;
  }

  tarq::Output out(STDOUT_FILENO);
  tarq::scan(portion, out);
  if (!out.flush()) {
    std::fprintf(stderr, "tarq-cli: cannot write the roots to standard output: %s\n", std::strerror(out.error()));
    return 1;
  }
  return 0;
}
