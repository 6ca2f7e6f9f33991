// What every engine (local processes, a Slurm job array) is given and gives
// back. An engine knows nothing of the library or the journal: it is handed
// the portion numbers still to do and reports each answer to a sink (the
// run's intake), whose verdict decides whether the attempt succeeded.
#ifndef TARQ_ENGINE_H
#define TARQ_ENGINE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/attempts_log.h"

namespace tarq {

// What became of an answer handed over: recorded, or kept to compare with
// another slot's (its portion then put back to the engine's source).
struct AnswerTaken {
  AttemptEnd end = AttemptEnd::recorded();
  std::string stop_run;  // non-empty: the run is to end, failed, for this reason
};

// What the sink's check made of an answer.
struct AnswerCheck {
  std::string refusal;         // "" when the answer is one to take
  std::uint64_t checksum = 0;  // the sink's own, of an answer to take: handed back with it
};

// An answer that passed the check, as the sink takes it. Every pass over an
// answer's bytes is made beside the engine's loop, in the check and in
// counting its lines; what they found comes with the bytes, so that neither
// the loop nor the sink reads them again.
struct CheckedAnswer {
  std::string bytes;
  long long lines = 0;
  std::uint64_t checksum = 0;
};

// How an engine names the places its answers come from, by the numbers it
// hands answer() as slots: for --verify's rows and messages.
struct VerifyPlaces {
  std::string noun;                      // "slot"
  std::function<std::string(int)> name;  // "slot 2"
};

struct EngineEvents {
  // The portion text of number n.
  std::function<std::string(int n)> text_of;
  // Whether the answer of an attempt that ended well (exit 0, in time, within
  // the size bound, no NUL byte) is one to take: no refusal if so, else why
  // not, and the attempt then counts as failed and is retried. Pure, and
  // safe to call from any thread, several at once, so that an engine can
  // judge answers beside its loop; every answer passes it before answer()
  // sees it.
  std::function<AnswerCheck(int n, std::string_view answer)> check;
  // Takes an answer that passed check(), on the engine's own thread, from
  // the worker slot that gave it (on Slurm the number of its node; 0 when
  // unknown), to keep: the sink may record it on a thread of its own. Says
  // what became of it, for the attempt's row.
  std::function<AnswerTaken(int n, int slot, CheckedAnswer answer)> answer;
  // One line a worker wrote on stderr (without its newline).
  std::function<void(int n, std::string_view line)> stderr_line;
  // Called after every wake-up of the engine's loop, for the progress line.
  std::function<void()> tick;
  // Every attempt as it ends, whatever became of it, for the attempts log;
  // on the engine's own thread. May be left empty. Its attempt number is
  // the sink's to give, which knows the attempts of earlier runs; the row of
  // an answer taken comes after answer() said what became of it.
  std::function<void(const AttemptRow& row)> attempt_ended;
};

// What an engine tells `status` of the run in a work folder, beyond what
// the journal and the attempts log say.
struct EngineStatus {
  std::string text;  // lines for the text, each ending in a line break; "" for none
  // Its keys of the JSON object, each value as JSON: the same keys whatever the run, null where unknown.
  std::vector<std::pair<std::string, std::string>> json;
};

struct EngineOutcome {
  // kStopped: an answer taken asked the run to end.
  enum Kind { kDone, kPortionFailed, kStopped, kInterrupted } kind = kDone;
  int portion = 0;      // kPortionFailed: the portion that kept failing; kStopped: the answer's
  std::string failure;  // kPortionFailed: how its attempts ended; kStopped: why
  int signal = 0;       // kInterrupted: the signal that stopped the run
};

}  // namespace tarq

#endif
