#include "run/intake.h"

#include <utility>

#include "task/answer_check.h"

namespace tarq {

AnswerCheck check_portion_answer(SrvLibrary& srv, int n, std::string_view answer) {
  if (std::string why = check_answer(srv.getPortion(n), answer); !why.empty())
    return AnswerCheck{"gave an answer refused: " + why, 0};
  return AnswerCheck{"", answer_checksum(answer)};
}

Intake::Intake(SrvLibrary& srv, Recorder& recorder, AttemptsLog& attempts, Progress& progress, Verifier* verifier,
               PortionSource& todo)
    : srv_(srv), recorder_(recorder), attempts_(attempts), progress_(progress), verifier_(verifier), todo_(todo) {}

EngineEvents Intake::events() {
  EngineEvents events;
  events.text_of = [this](int n) { return text_of(n); };
  events.check = [this](int n, std::string_view answer) { return check(n, answer); };
  events.answer = [this](int n, int slot, CheckedAnswer answer) { return take(n, slot, std::move(answer)); };
  events.stderr_line = [this](int n, std::string_view line) { stderr_line(n, line); };
  events.tick = [this] { tick(); };
  events.attempt_ended = [this](const AttemptRow& row) { attempt_ended(row); };
  return events;
}

AnswerTaken Intake::take(int n, int slot, CheckedAnswer answer) {
  if (verifier_ == nullptr) {
    recorder_.record(n, std::move(answer), false);
    return {};
  }
  VerifyStep step = verifier_->take(n, slot, answer.bytes);
  AnswerTaken taken{step.end, step.stop_run()};
  if (step.kind == VerifyStep::kHold || step.kind == VerifyStep::kAgain) todo_.again(n, step.answered);
  if (step.kind != VerifyStep::kRecord) return taken;
  if (step.outvoted_slot != 0) disagreements_.push_back("portion " + std::to_string(n) + ": " + step.end.reason);
  recorder_.record(n, std::move(answer), step.verified);
  return taken;
}

void Intake::attempt_ended(const AttemptRow& row) {
  AttemptRow numbered = row;
  numbered.attempt = attempts_.next_attempt(row.portion);
  attempts_.append(numbered);
}

void Intake::tick() {
  attempts_.flush();
  progress_.recorded(recorder_.portions(), recorder_.root_lines());
  progress_.tick();
}

void Intake::finish() {
  attempts_.flush();
  recorder_.drain();
  progress_.recorded(recorder_.portions(), recorder_.root_lines());
  progress_.finish();
  recorder_.finish();
}

}  // namespace tarq
