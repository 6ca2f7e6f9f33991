// The worker's whole run: read the portion text from stdin, scan, write stdout.
#ifndef TARQ_CLI_H
#define TARQ_CLI_H

#include <string>

#include "scan.h"
#include "tarq.h"

namespace tarq {

// Why a portion text of which fields were converted cannot be scanned (the
// decoding needs n2, n3 >= 1 and n2*n3 within 32 bits); empty if it can.
std::string unscannable_because(int fields, const Portion& portion);

// Scans the portion of a text read with fields converted into out, unless the
// text cannot be scanned: then writes nothing and returns why (else "").
std::string scan_portion(int fields, const Portion& portion, ScanFunction scan, Output& out);

// Returns the exit status: 0, 2 for a portion text that cannot be scanned,
// 1 when the roots cannot be written.
int run_worker(ScanFunction scan);

}  // namespace tarq

#endif
