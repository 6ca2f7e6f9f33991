// `tarq-host run`: the portions of a task on the chosen engine, each answer
// checked and recorded as it comes, resumable from the journal.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "engines.h"
#include "plot.h"
#include "progress.h"
#include "recorder.h"
#include "shell_words.h"
#include "spawn.h"
#include "srv_library.h"
#include "stop_signals.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

// The worker's argv, its program found and executable before anything is set up.
std::vector<std::string> worker_of(const Options& o) {
  std::vector<std::string> command = o.worker_command;
  if (command.empty()) command = {own_batch_worker().string()};
  // Workers start in the work folder: a program named by a relative path is the user's, from here.
  if (command[0].find('/') != std::string::npos) command[0] = fs::absolute(command[0]).string();
  std::string program = find_program(command[0]);
  if (program.empty())
    throw std::runtime_error("cannot find the worker " + command[0] +
                             (command[0].find('/') != std::string::npos ? ": no executable file there" : " in PATH") +
                             (o.worker_command.empty() ? " (give --worker-command)" : ""));
  command[0] = program;
  return command;
}

// The command that resumes this one: as given, with --resume instead of --fresh.
std::string resume_command(const Options& o) {
  std::vector<std::string> words;
  for (const std::string& w : o.command_line)
    if (w != "--fresh") words.push_back(w);
  if (std::find(words.begin(), words.end(), "--resume") == words.end()) {
    bool has_subcommand = words.size() > 1 && words[1] == o.command;
    words.insert(words.begin() + (has_subcommand ? 2 : 1), "--resume");
  }
  return shell_command(words);
}

// A stop before the library's set-up: the result and the journal are as they were.
int interrupted_before_set_up() {
  std::fprintf(stderr, "tarq-host: interrupted by %s before the run was set up; nothing changed\n",
               strsignal(stop_signal()));
  return 130;
}

}  // namespace

int commands::run(const Options& o) {
  if (o.positional.size() > 1) throw UsageError("one TASK only; put it in quotes");
  std::string task = o.positional.empty() ? kDefaultTask : o.positional[0];
  catch_stop_signals();
  std::vector<std::string> worker = worker_of(o);
  check_engine_machine(o);
  if (!o.plot.empty() && find_program("gnuplot").empty())
    throw std::runtime_error("--plot needs gnuplot, which is not installed (Debian: apt-get install gnuplot-nox)");
  SrvLibrary srv(library_of(o));
  // The picture's place is the user's, not the work folder's.
  fs::path picture = o.plot.empty() ? fs::path() : fs::absolute(o.plot);
  Session session(srv, task, o.workdir, o.journal);
  if (!picture.empty()) check_picture_target(session.result(), picture);
  if (session.stopped()) return interrupted_before_set_up();
  PortionSource todo = session.remaining();
  long long total = session.total();
  std::unique_ptr<RunEngine> engine;
  if (todo.left() > 0) engine = make_engine(o, worker, session.task());
  if (stop_signal() != 0) return interrupted_before_set_up();

  if (todo.left() == 0) {
    std::printf("tarq-host: all %lld portions are recorded already\nresult: %s\n", total, session.result().c_str());
  } else {
    JournalWriter journal = session.set_up();
    std::string plan = engine->plan(static_cast<std::size_t>(todo.left()), srv.getPortionSizeGigaflop());
    std::printf("tarq-host: %lld of %lld portions to run, cost estimate %g each, %s\n", todo.left(), total,
                srv.getPortionSizeGigaflop(), plan.c_str());
    std::fflush(stdout);

    Recorder recorder(srv, journal, session.result(), session.stderr_log());
    Progress progress(isatty(STDERR_FILENO) == 1 ? ProgressOutput::kTerminal : ProgressOutput::kLog, total,
                      total - todo.left(), 0);
    EngineEvents events;
    events.text_of = [&](int n) { return std::string(srv.getPortion(n)); };
    events.check = [&](int n, std::string_view answer) { return recorder.check(n, answer); };
    events.answer = [&](int n, std::string_view answer) {
      long long before = recorder.root_lines();
      recorder.record(n, answer);
      progress.portion_done(recorder.root_lines() - before);
    };
    events.stderr_line = [&](int n, std::string_view line) { recorder.worker_stderr(n, line); };
    events.tick = [&] { progress.tick(); };
    EngineOutcome outcome = engine->run(todo, events);
    progress.finish();

    long long recorded = session.journaled_count() + recorder.portions();
    if (recorder.stderr_lines() > 0)
      std::fprintf(stderr, "tarq-host: workers wrote %lld lines on stderr, kept in %s\n", recorder.stderr_lines(),
                   recorder.stderr_log().c_str());
    switch (outcome.kind) {
      case EngineOutcome::kDone:
        break;
      case EngineOutcome::kPortionFailed:
        std::fprintf(stderr, "tarq-host: portion %d %s\n", outcome.portion, outcome.failure.c_str());
        std::fprintf(stderr, "tarq-host: stopped; %lld of %lld portions recorded in %s; resume with: %s\n", recorded,
                     total, session.result().c_str(), resume_command(o).c_str());
        return 1;
      case EngineOutcome::kInterrupted:
        std::fprintf(stderr, "tarq-host: interrupted by %s; %lld of %lld portions recorded in %s; resume with: %s\n",
                     strsignal(outcome.signal), recorded, total, session.result().c_str(), resume_command(o).c_str());
        return 130;
    }
    double seconds = progress.seconds();
    std::printf("tarq-host: %lld portions, %lld root lines, %.2f s, %.1f portions/s\n", recorder.portions(),
                recorder.root_lines(), seconds, seconds > 0 ? recorder.portions() / seconds : 0.0);
    std::printf("result: %s\n", session.result().c_str());
  }
  if (!picture.empty()) {
    std::fflush(stdout);
    plot_result(session.result(), picture);
    std::printf("picture: %s\n", picture.c_str());
  }
  return 0;
}

}  // namespace tarq
