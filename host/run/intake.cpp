/*
 * Carries each answer from the engine to the recorder. events() binds an engine's callbacks to
 * this object; check() judges the bytes, then take() asks the verifier, if there is one, whether
 * to record them. Answers to record gather in taken_ until tick(), finish(), the destructor or a
 * size limit hands them on together.
 */
#include "run/intake.h"

#include <exception>
#include <utility>

namespace tarq {

namespace {

// Answers held for the recorder, at most, within one wake-up of the loop.
constexpr std::size_t kMostBytesHeld = 1 << 20;

// An empty reason means the answer is accepted, and only then is its checksum computed.
AnswerCheck checked(const std::string& why, std::string_view answer) {
  if (!why.empty()) return AnswerCheck{"gave an answer refused: " + why, 0};
  return AnswerCheck{"", answer_checksum(answer)};
}

}  // namespace

AnswerCheck check_portion_answer(SrvLibrary& srv, int n, std::string_view answer) {
  return checked(check_answer(srv.getPortion(n), answer), answer);
}

Intake::Intake(SrvLibrary& srv, Recorder& recorder, AttemptsLog& attempts, Progress& progress, Verifier* verifier,
               PortionSource& todo)
    : srv_(srv),
      recorder_(recorder),
      attempts_(attempts),
      progress_(progress),
      verifier_(verifier),
      todo_(todo),
      numbers_(srv.getPortion(srv.getFirstPortionNumber())) {}

Intake::~Intake() {
  // An exception leaving a destructor would end the process, so it is caught here.
  try {
    hand_to_recorder();
  } catch (const std::exception&) {
    // The recorder failed before: the run's failure says so already.
  }
}

void Intake::hand_to_recorder() {
  // Only the byte count is reset by hand; record_all empties taken_ itself through the reference.
  taken_bytes_ = 0;
  recorder_.record_all(taken_);
}

AnswerCheck Intake::check(int n, std::string_view answer) const {
  if (!numbers_.read()) return check_portion_answer(srv_, n, answer);
  // The portion's text is passed as a function, so getPortion runs only if check_answer calls for
  // it.
  return checked(check_answer(numbers_.of(n), answer, [this, n] { return std::string(srv_.getPortion(n)); }), answer);
}

EngineEvents Intake::events() {
  EngineEvents events;
  // These callbacks capture this, so the events must not be used once the intake is gone.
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
    hold(n, std::move(answer), false);
    return {};
  }
  VerifyStep step = verifier_->take(n, slot, answer.bytes);
  AnswerTaken taken{step.end, step.stop_run()};
  if (step.kind == VerifyStep::kHold || step.kind == VerifyStep::kAgain) todo_.again(n, step.answered);
  if (step.kind != VerifyStep::kRecord) return taken;
  if (step.outvoted_slot != 0) disagreements_.push_back("portion " + std::to_string(n) + ": " + step.end.reason);
  hold(n, std::move(answer), step.verified);
  return taken;
}

void Intake::hold(int n, CheckedAnswer answer, bool verified) {
  taken_bytes_ += answer.bytes.size();
  taken_.push_back(Recorder::Taken{n, std::move(answer), verified});
  // The limit is 1048576 bytes: of two answers of 600000 bytes, the second reaches it and both go.
  if (taken_bytes_ >= kMostBytesHeld) hand_to_recorder();
}

void Intake::attempt_ended(const AttemptRow& row) {
  AttemptRow numbered = row;
  numbered.attempt = attempts_.next_attempt(row.portion);
  attempts_.append(numbered);
}

void Intake::tick() {
  hand_to_recorder();
  attempts_.flush();
  progress_.recorded(recorder_.portions(), recorder_.root_lines());
  progress_.tick();
}

void Intake::finish() {
  hand_to_recorder();
  attempts_.flush();
  // The recorder writes on its own thread, so without this wait the last progress counts could
  // miss answers just handed over. Its finish() comes last because it throws a failed write, by
  // which time the progress line is closed.
  recorder_.drain();
  progress_.recorded(recorder_.portions(), recorder_.root_lines());
  progress_.finish();
  recorder_.finish();
}

}  // namespace tarq
