// The parts of a run as commands::run puts them together, in one process, on
// the small task in a temporary work folder: no worker is started.
#ifndef TARQ_TESTS_RUN_PARTS_H
#define TARQ_TESTS_RUN_PARTS_H

#include <cstdio>
#include <string>

#include "fixtures.h"
#include "process.h"
#include "run/progress.h"
#include "run/recorder.h"
#include "run/session.h"
#include "store/attempts_log.h"
#include "store/journal.h"
#include "sys/srv_library.h"

namespace tarq::test {

struct RunParts {
  explicit RunParts(const char* task = kSmallTask, RecorderBatching batching = {})
      : session(srv, task, work(), JournalMode::kFresh),
        journal(session.set_up()),
        recorder(srv, journal, session.result(), session.result_size(), session.stderr_log(), batching),
        attempts(work() + "/" + kAttemptsLogName),
        progress(ProgressOutput::kLog, session.total(), 0, 0, progress_out) {}
  ~RunParts() { std::fclose(progress_out); }
  RunParts(const RunParts&) = delete;
  RunParts& operator=(const RunParts&) = delete;

  std::string work() const { return root.path() + "/host"; }
  // The result's bytes; "" while nothing made it.
  std::string result() const { return file_exists(session.result()) ? read_file(session.result()) : ""; }

  TempDir root;
  SrvLibrary srv{TARQ_SRV_PATH};
  Session session;
  JournalWriter journal;
  Recorder recorder;
  AttemptsLog attempts;
  std::FILE* progress_out = std::tmpfile();
  Progress progress;
};

}  // namespace tarq::test

#endif
