// A test host's working directory, with the result directory beside it; each
// scenario runs in a child process of its own, which loads tarq-srv with dlopen
// and calls it by its exported names, so that the module state starts at zero
// and fatal failures can be watched from outside.
#ifndef TARQ_HOST_DIR_H
#define TARQ_HOST_DIR_H

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "process.h"
#include "sys/srv_library.h"

namespace tarq::test {

// The library's fatal messages, byte for byte.
constexpr char kIncorrectArguments[] = "tarq error: incorrect arguments!\n";
constexpr char kCannotOpen[] = "tarq error: couln't open result file!\n";
constexpr char kCannotWrite[] = "tarq error: couldn't write result file!\n";

class HostDir : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(work() + "/../tasks/tarq"); }
  std::string work() const { return root_.path() + "/host"; }
  std::string result_dir() const { return root_.path() + "/tasks/tarq"; }
  std::string result() const { return result_dir() + "/result.dat"; }
  ProcessResult host(const std::function<void(SrvLibrary&)>& calls) {
    return run_in_child(
        [&] {
          SrvLibrary srv(TARQ_SRV_PATH);
          calls(srv);
        },
        work());
  }

  TempDir root_;
};

}  // namespace tarq::test

#endif
