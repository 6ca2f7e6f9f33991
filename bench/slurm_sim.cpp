// A simulated Slurm cluster for the watch-scale benchmark: one program that
// answers as sbatch, squeue, scancel and scontrol (by the name it is run
// under), keeping the cluster in files of the folder $TARQ_SLURM_SIM. Its
// clock is the host's looks: each squeue of the elements' states is one look,
// one tick of simulated time, at which elements that ran their ticks end
// (their answer batches and logs written as `tarq-host work` writes them) and
// pending ones start on free CPUs. Elements started at the first tick run
// RUN_TICKS, the others one. At each tick it notes the host's CPU time
// (the caller of squeue) in DIR/looks, for the benchmark to read.
//   DIR/config: "NODES CPUS RUN_TICKS LEFTOVERS", written by the benchmark;
//   LEFTOVERS: files of dead elements put into the answer folder with the first array.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines/slurm/answer_files.h"

namespace {

// The letters go into the state file as they are. Done and cancelled are final: no command moves
// an element out of them.
enum State : char { kPending = 'P', kRunning = 'R', kDone = 'D', kCancelled = 'C' };

// states and started_at have the same length, and position i stands for array element i + 1. A
// throttle of 0 means no limit, and a started_at of 0 means not started yet.
struct Job {
  long id = 0;
  int throttle = 0;
  std::string chunks, answers, logs, command;
  std::string states;           // one a element, index 1 first
  std::vector<int> started_at;  // the tick each element started
};

// Each command is a process of its own, so this lives from load() to save() and the files carry it
// to the next command.
struct Cluster {
  int nodes = 1, cpus = 1, run_ticks = 1;
  long leftovers = 0;
  long tick = 0;
  std::vector<Job> jobs;
};

std::string dir() {
  const char* d = std::getenv("TARQ_SLURM_SIM");
  if (d == nullptr || *d == '\0') throw std::runtime_error("TARQ_SLURM_SIM names no folder");
  return d;
}

// The text goes to a side file that is renamed over the old one, so a reader finds either the
// whole old text or the whole new one. The stream is closed before it is tested, so that a failed
// flush counts too.
void write_file(const std::string& path, const std::string& text) {
  std::string temporary = path + ".new";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out || std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

Cluster load() {
  Cluster c;
  std::ifstream config(dir() + "/config");
  if (!(config >> c.nodes >> c.cpus >> c.run_ticks >> c.leftovers)) throw std::runtime_error("no " + dir() + "/config");
  std::ifstream in(dir() + "/state", std::ios::binary);
  // No state file yet means a fresh cluster at tick 0 with no jobs, while a missing config is an
  // error.
  if (!in) return c;
  std::size_t jobs = 0;
  in >> c.tick >> jobs;
  for (std::size_t j = 0; j < jobs; ++j) {
    Job job;
    std::size_t n = 0;
    in >> job.id >> job.throttle >> n >> std::ws;
    // std::ws above has eaten the newline after the count, without which this first getline would
    // return an empty line.
    std::getline(in, job.chunks);
    std::getline(in, job.answers);
    std::getline(in, job.logs);
    std::getline(in, job.command);
    job.states.resize(n);
    job.started_at.resize(n);
    // The raw bytes start right after the command's newline and have no end mark, so exactly n
    // states and n ints must be read for the next job's id to be found.
    in.read(job.states.data(), static_cast<std::streamsize>(n));
    in.read(reinterpret_cast<char*>(job.started_at.data()), static_cast<std::streamsize>(n * sizeof(int)));
    c.jobs.push_back(std::move(job));
  }
  return c;
}

// Writes the fields in the order load() reads them, so the two must change together. The ints are
// stored as they lie in memory.
void save(const Cluster& c) {
  std::ostringstream out;
  out << c.tick << " " << c.jobs.size() << "\n";
  for (const Job& job : c.jobs) {
    out << job.id << " " << job.throttle << " " << job.states.size() << "\n"
        << job.chunks << "\n" << job.answers << "\n" << job.logs << "\n" << job.command << "\n";
    out.write(job.states.data(), static_cast<std::streamsize>(job.states.size()));
    out.write(reinterpret_cast<const char*>(job.started_at.data()),
              static_cast<std::streamsize>(job.started_at.size() * sizeof(int)));
  }
  write_file(dir() + "/state", out.str());
}

// What an element leaves: one batch of empty answers, one for each portion
// of its chunk (the benchmark's task has no roots), and its log naming its node.
void finish(const Job& job, std::size_t index, int node) {
  std::ifstream chunk(job.chunks + "/" + std::to_string(index + 1));
  tarq::AnswerBatch batch{"s" + std::to_string(node), {}};
  // The portion number is the last field of the line: "0 1 17" gives 17. In a line without spaces
  // npos + 1 is 0, so the whole line is the number.
  for (std::string line; std::getline(chunk, line);)
    batch.answers.push_back(tarq::BatchedAnswer{std::stoi(line.substr(line.find_last_of(' ') + 1)), ""});
  std::string name = "b.sim." + std::to_string(job.id) + "." + std::to_string(index + 1);
  // Element 3 of job 1001 is written as .partial-b.sim.1001.3 and then renamed to b.sim.1001.3, so
  // a batch never shows half written under its final name.
  std::string temporary = job.answers + "/.partial-" + name;
  std::ofstream(temporary) << tarq::answer_batch_text(batch);
  if (std::rename(temporary.c_str(), (job.answers + "/" + name).c_str()) != 0)
    throw std::runtime_error("cannot rename " + temporary);
  std::ofstream(job.logs + "/" + std::to_string(job.id) + "_" + std::to_string(index + 1) + ".out")
      << "tarq-host work: node s" << node << ", simulated\n";
}

// The host's user and system time, in clock ticks, from /proc/PID/stat.
long long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or brackets, so the split starts after
  // the last ')'. The first field read is then number 3, and 14 and 15 are the user and system
  // time.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// Ends elements first and starts others after, so a CPU freed at this tick is used again at the
// same tick.
void advance(Cluster& c) {
  ++c.tick;
  long running = 0;
  for (Job& job : c.jobs)
    for (std::size_t i = 0; i < job.states.size(); ++i) {
      if (job.states[i] != kRunning) continue;
      // The first wave runs the quiet ticks the benchmark measures; later ones a tick.
      long ticks = job.started_at[i] == 1 ? c.run_ticks : 1;
      // With RUN_TICKS 5, an element started at tick 1 ends at tick 6, and one started at tick 6
      // ends at tick 7.
      if (c.tick - job.started_at[i] >= ticks) {
        // Nodes are dealt out by index: with 3 nodes, positions 0 to 3 get s1, s2, s3, s1. This
        // only labels the output, as free CPUs are counted over the whole cluster.
        finish(job, i, static_cast<int>(i % static_cast<std::size_t>(c.nodes)) + 1);
        job.states[i] = kDone;
      } else {
        ++running;
      }
    }
  long free = static_cast<long>(c.nodes) * c.cpus - running;
  // Earlier jobs are served first. The throttle only holds back new starts, so lowering it below
  // the number running stops none of them.
  for (Job& job : c.jobs) {
    long job_running = 0;
    for (char s : job.states) job_running += s == kRunning;
    for (std::size_t i = 0; i < job.states.size() && free > 0; ++i) {
      if (job.states[i] != kPending || (job.throttle > 0 && job_running >= job.throttle)) continue;
      job.states[i] = kRunning;
      job.started_at[i] = static_cast<int>(c.tick);
      --free;
      ++job_running;
    }
  }
  // The CPU time is the caller's total so far, so the cost between two looks is the difference of
  // their lines.
  std::ofstream(dir() + "/looks", std::ios::app) << c.tick << " " << cpu_ticks(getppid()) << "\n";
}

// Finds only the joined form name=value and returns the first match, or an empty string when there
// is none.
std::string option_value(const std::vector<std::string>& args, const std::string& name) {
  for (const std::string& a : args)
    if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
  return "";
}

int sbatch(Cluster& c, const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--test-only") {
      std::fprintf(stderr, "sbatch: Job 1 to start now on the simulated cluster\n");
      return 0;
    }
  // The first argument without a leading dash is taken as the script, so an option's value must be
  // joined to it with '='.
  std::size_t script = 0;
  while (script < args.size() && args[script][0] == '-') ++script;
  if (script + 2 >= args.size()) throw std::runtime_error("sbatch: no script, chunks and answers given");
  std::string array = option_value(args, "--array");  // "1-N" or "1-N%T"
  Job job;
  job.id = c.jobs.empty() ? 1001 : c.jobs.back().id + 1;
  // stoul stops at the '%', so "1-500%20" gives 500 elements here and a throttle of 20 below.
  std::size_t n = std::stoul(array.substr(2));
  if (std::size_t percent = array.find('%'); percent != std::string::npos) job.throttle = std::stoi(array.substr(percent + 1));
  job.states.assign(n, kPending);
  job.started_at.assign(n, 0);
  job.chunks = args[script + 1];
  job.answers = args[script + 2];
  std::string output = option_value(args, "--output");
  // Only the folder of the output pattern is kept, since finish() makes the log's name itself.
  job.logs = output.substr(0, output.find_last_of('/'));
  for (std::size_t i = script; i < args.size(); ++i) job.command += (i == script ? "" : " ") + args[i];
  // Tested before the job is added, so only the first array gets the leftovers. Two of them would
  // be .partial-1-900000 and .partial-2-900001, both empty.
  if (c.jobs.empty())
    for (long k = 0; k < c.leftovers; ++k)
      std::ofstream(job.answers + "/.partial-" + std::to_string(k + 1) + "-" + std::to_string(900000 + k)).close();
  c.jobs.push_back(job);
  std::printf("%ld\n", job.id);
  return 0;
}

Job* find_job(Cluster& c, const std::string& id) {
  for (Job& job : c.jobs)
    if (std::to_string(job.id) == id) return &job;
  return nullptr;
}

int squeue(Cluster& c, const std::vector<std::string>& args) {
  std::string ids, format;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-j") ids = args[i + 1];
    if (args[i] == "-o") format = args[i + 1];
  }
  // These point into c.jobs, which holds as long as nothing in this command adds a job.
  std::vector<Job*> jobs;
  for (std::size_t start = 0; start <= ids.size();) {
    // After the last comma find gives npos, and min turns that into the end of the list.
    // "1001,1002" is cut at 4 and then at 9.
    std::size_t end = std::min(ids.size(), ids.find(',', start));
    if (Job* job = find_job(c, ids.substr(start, end - start))) jobs.push_back(job);
    start = end + 1;
  }
  // Unknown ids are skipped among known ones, and it is an error only when no id is known.
  if (jobs.empty()) {
    std::fprintf(stderr, "slurm_load_jobs error: Invalid job id specified\n");
    return 1;
  }
  // Only this exact format moves time on; asking for commands with "%o" does not. The tick comes
  // before the listing, so elements that end at it are already gone from the output.
  if (format == "%i %T") advance(c);
  std::string out;
  for (const Job* job : jobs)
    for (std::size_t i = 0; i < job->states.size(); ++i) {
      char s = job->states[i];
      if (s != kPending && s != kRunning) continue;
      if (format == "%o") {
        out += job->command + "\n";
      } else {
        out += std::to_string(job->id) + "_" + std::to_string(i + 1) + (s == kPending ? " PENDING\n" : " RUNNING\n");
      }
    }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int scancel(Cluster& c, const std::vector<std::string>& args) {
  for (const std::string& name : args) {
    // "1001" names the whole array and "1001_7" element 7 alone. Without an underscore substr up
    // to npos keeps the full id.
    std::size_t underscore = name.find('_');
    Job* job = find_job(c, name.substr(0, underscore));
    if (job == nullptr) continue;
    for (std::size_t i = 0; i < job->states.size(); ++i) {
      bool named = underscore == std::string::npos || std::to_string(i + 1) == name.substr(underscore + 1);
      if (named && (job->states[i] == kPending || job->states[i] == kRunning)) job->states[i] = kCancelled;
    }
  }
  return 0;
}

int scontrol(Cluster& c, const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "show" && args[1] == "config") {
    std::printf("MaxArraySize            = 1000001\nMaxJobCount             = 1000001\n");
    return 0;
  }
  if (args.size() >= 2 && args[0] == "show" && args[1] == "nodes") {
    for (int n = 1; n <= c.nodes; ++n) std::printf("NodeName=s%d CPUTot=%d State=IDLE\n", n, c.cpus);
    return 0;
  }
  if (args.size() >= 4 && args[0] == "show" && args[1] == "job") {
    std::string name = args[3];
    Job* job = find_job(c, name.substr(0, name.find('_')));
    if (job == nullptr) return 1;
    // Element numbers start at 1 and positions at 0. A number past the end is caught by the size
    // test below.
    std::size_t i = std::stoul(name.substr(name.find('_') + 1)) - 1;
    std::printf("JobId=%s JobState=%s Reason=None\n", name.c_str(),
                i < job->states.size() && job->states[i] == kCancelled ? "CANCELLED" : "COMPLETED");
    return 0;
  }
  if (args.size() >= 3 && args[0] == "update") {
    // Arguments here have the form jobid=1001 ArrayTaskThrottle=20, without dashes. The new limit
    // first matters when the next tick starts elements.
    Job* job = find_job(c, option_value(args, "jobid"));
    if (job != nullptr) job->throttle = std::stoi(option_value(args, "ArrayTaskThrottle"));
    return 0;
  }
  std::fprintf(stderr, "scontrol: not simulated\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string name = argv[0];
    name = name.substr(name.find_last_of('/') + 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    // Each command loads the whole state and writes it all back, so commands must run one after
    // another, or a later save would drop what another one changed.
    Cluster c = load();
    int status;
    if (name == "sbatch") {
      status = sbatch(c, args);
    } else if (name == "squeue") {
      status = squeue(c, args);
    } else if (name == "scancel") {
      status = scancel(c, args);
    } else if (name == "scontrol") {
      status = scontrol(c, args);
    } else {
      throw std::runtime_error("run as sbatch, squeue, scancel or scontrol, not " + name);
    }
    // A command that throws never gets here and leaves the state file as it was, while one that
    // only returns a nonzero status is still saved.
    save(c);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "slurm-sim: %s\n", e.what());
    return 1;
  }
}
