// The one path of every answer, whatever the engine that ran it: checked
// against its portion, verified when the run samples it, recorded, and its
// attempt written to the attempts log. Engines reach it through events().
#ifndef TARQ_INTAKE_H
#define TARQ_INTAKE_H

#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.h"
#include "engines/portion_source.h"
#include "run/progress.h"
#include "run/recorder.h"
#include "run/verifier.h"
#include "store/attempts_log.h"
#include "sys/srv_library.h"
#include "task/answer_check.h"

namespace tarq {

// Whether answer is one to record for portion n of the library's task, and
// then its checksum for the journal. Safe to call from several threads at
// once: getPortion gives each thread a text of its own.
AnswerCheck check_portion_answer(SrvLibrary& srv, int n, std::string_view answer);

class Intake {
 public:
  // verifier: null when the run verifies nothing; todo: the engine's
  // source, to which a portion the verifier holds goes back, to be computed
  // by another slot. Each outlives the intake.
  Intake(SrvLibrary& srv, Recorder& recorder, AttemptsLog& attempts, Progress& progress, Verifier* verifier,
         PortionSource& todo);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;
  // Hands the recorder what it holds: an engine that threw leaves its answers recorded.
  ~Intake();

  // The events an engine is run with, each calling the intake.
  EngineEvents events();

  std::string text_of(int n) const { return srv_.getPortion(n); }
  AnswerCheck check(int n, std::string_view answer) const;
  // An answer that passed check(), from slot: verified if sampled, then
  // handed to the recorder unless the verifier keeps it.
  AnswerTaken take(int n, int slot, CheckedAnswer answer);
  void stderr_line(int n, std::string_view line) { recorder_.worker_stderr(n, line); }
  // The row, numbered on from the attempts of earlier runs, into the log.
  void attempt_ended(const AttemptRow& row);
  // After each wake-up of the engine's loop: its answers handed to the
  // recorder, the rows written, the progress line drawn.
  void tick();
  // Once the engine has returned: the rows written, every answer taken
  // recorded and on disk, the progress line finished. Throws a failure to
  // write or record.
  void finish();

  // "portion 17: slot 3 disagreed with slot 1 and slot 2, ...": one a portion the majority settled.
  const std::vector<std::string>& disagreements() const { return disagreements_; }

 private:
  SrvLibrary& srv_;
  Recorder& recorder_;
  AttemptsLog& attempts_;
  Progress& progress_;
  Verifier* verifier_;
  PortionSource& todo_;
  // Answers are checked against these, not against their texts read back: a
  // text costs more to read than its answer of a thousand bytes to check.
  PortionNumbers numbers_;
  // The answers taken since the last wake-up ended, for the recorder: one
  // wake-up of its writer for them all, not one an answer.
  std::vector<Recorder::Taken> taken_;
  std::size_t taken_bytes_ = 0;
  void hold(int n, CheckedAnswer answer, bool verified);
  void hand_to_recorder();
  std::vector<std::string> disagreements_;
};

}  // namespace tarq

#endif
