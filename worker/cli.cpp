/*
 * Checks a parsed portion text and scans it only if the check gives no reason against it;
 * run_worker turns that reason, or a write error, into the exit status.
 */
#include "cli.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace tarq {

std::string unscannable_because(int fields, const Portion& portion) {
  char why[200];
  if (fields < 12) {
    // The count also indexes the first field not converted: with 3 converted, entry 3 is named as
    // field 4.
    std::snprintf(why, sizeof why, "portion text has %d of 12 fields: field %d (%s) is missing or malformed", fields,
                  fields + 1, kPortionTextFields[fields]);
    return why;
  }
  // Multiplied as long long, since 65536 * 65536 would overflow int before fits_int32 could reject
  // it.
  if (portion.n2 < 1 || portion.n3 < 1 || !fits_int32(static_cast<long long>(portion.n2) * portion.n3)) {
    std::snprintf(why, sizeof why,
                  "portion text has n2 %d and n3 %d: each must be at least 1 and n2*n3 within 32 bits", portion.n2,
                  portion.n3);
    return why;
  }
  return "";
}

std::string scan_portion(int fields, const Portion& portion, ScanFunction scan, Output& out) {
  std::string why = unscannable_because(fields, portion);
  if (why.empty()) scan(portion.task, portion_origin(portion), out);
  return why;
}

int run_worker(ScanFunction scan) {
  // A closed pipe is reported as a write error with its own message, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  Portion portion;
  int fields = read_portion_text(stdin, portion);
  Output out(STDOUT_FILENO);
  std::string why = scan_portion(fields, portion, scan, out);
  if (!why.empty()) {
    std::fprintf(stderr, "tarq-cli: %s\n", why.c_str());
    return 2;
  }
  // The last partial block may still be pending here; a write that failed during the scan also
  // makes this false.
  if (!out.flush()) {
    std::fprintf(stderr, "tarq-cli: cannot write the roots to standard output: %s\n", std::strerror(out.error()));
    return 1;
  }
  return 0;
}

}  // namespace tarq
