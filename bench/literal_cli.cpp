// tarq-cli with the literal scan only: what the worker's speed is measured against.
#include "cli.h"
#include "scan.h"

int main() { return tarq::run_worker(tarq::literal_scan); }
