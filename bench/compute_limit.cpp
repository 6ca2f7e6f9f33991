// The least time a whole task can take on this machine: every portion's scan
// in this one process, on THREADS threads, the roots written to /dev/null.
// No process starts, no pipes, no recording.
// usage: compute-limit THREADS < PORTION_TEXTS; prints the seconds taken.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "output.h"
#include "scan.h"
#include "tarq.h"

int main(int argc, char** argv) {
  int threads = argc == 2 ? std::atoi(argv[1]) : 0;
  if (threads < 1) {
    std::fprintf(stderr, "usage: compute-limit THREADS < PORTION_TEXTS\n");
    return 2;
  }
  std::vector<std::string> texts;
  for (std::string line; std::getline(std::cin, line);) texts.push_back(line + "\n");
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> refused{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      tarq::Output out(sink);
      for (std::size_t i; (i = next++) < texts.size();) {
        tarq::Portion portion;
        int fields = tarq::read_portion_text(texts[i], portion);
        if (!tarq::scan_portion(fields, portion, tarq::scan, out).empty()) refused = true;
      }
      out.flush();
    });
  for (std::thread& t : pool) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (refused) {
    std::fprintf(stderr, "compute-limit: a portion text was refused\n");
    return 1;
  }
  std::printf("%.6f\n", seconds);
  return 0;
}
