// tarq-cli: one portion text on stdin, one root line per root on stdout.
#include "cli.h"
#include "scan.h"

int main() { return tarq::run_worker(tarq::scan); }
