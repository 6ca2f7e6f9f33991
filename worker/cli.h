// The worker's whole run: read the portion text from stdin, scan, write stdout.
#ifndef TARQ_CLI_H
#define TARQ_CLI_H

#include "output.h"
#include "tarq.h"

namespace tarq {

using ScanFunction = void (*)(const Portion&, Output&);

// Returns the exit status: 0, 2 for a portion text that cannot be scanned,
// 1 when the roots cannot be written.
int run_worker(ScanFunction scan);

}  // namespace tarq

#endif
