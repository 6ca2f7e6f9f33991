// `tarq-host plot` and `export`: a picture or a data file made of a result,
// and run --output, which exports when the run ends.
#include <cstdio>
#include <filesystem>

#include "commands/commands.h"
#include "results/export.h"
#include "results/plot.h"
#include "text/wording.h"

namespace tarq {

namespace fs = std::filesystem;

int commands::plot(const Options& o) {
  if (o.positional.size() != 1) throw UsageError("plot needs exactly one RESULT file");
  fs::path result = o.positional[0];
  // replace_extension changes the path it is called on, so it works on a copy; result must still
  // name the file to read. Without an output option, "a/result.dat" is drawn to "a/result.png".
  fs::path picture = o.output.empty() ? fs::path(result).replace_extension(".png") : fs::path(o.output);
  plot_result(result, picture, o.picture);
  std::printf("picture: %s\n", picture.c_str());
  return 0;
}

namespace {

// Shared by the export command and by a run with --output, so both report the files written and
// the counts in the same words.
void export_and_say(const std::string& result, const std::string& workdir, const std::string& target) {
  Exported done = export_result(result, workdir, target, TARQ_VERSION);
  for (const std::string& file : done.files) std::printf("export: %s\n", file.c_str());
  std::printf("export: %s distinct roots of %s root lines (%s copies on faces that cubes share passed over)\n",
              grouped(done.roots).c_str(), grouped(done.lines).c_str(), grouped(done.copies).c_str());
}

}  // namespace

// Called by run before set-up and before an engine is made, so that an unusable target ends the
// command before any portion is computed.
void check_run_output(const Options& o, const std::string& result, const std::string& workdir) {
  if (!o.output.empty()) check_export_target(result, (fs::path(workdir) / "journal").string(), o.output);
}

void write_run_output(const Options& o, const std::string& result, const std::string& workdir) {
  if (o.output.empty()) return;
  // What the run has printed goes out before the export starts; otherwise it could sit in the
  // buffer until the export ends when stdout is a pipe or a file.
  std::fflush(stdout);
  export_and_say(result, workdir, o.output);
}

int commands::export_result(const Options& o) {
  if (o.positional.size() != 1) throw UsageError("export needs exactly one RESULT file");
  if (o.output.empty()) throw UsageError("export needs -o FILE (.nc, .npy or .csv)");
  // The work folder is passed on only when the user named one.
  export_and_say(o.positional[0], given(o, "--workdir") ? o.workdir : "", o.output);
  return 0;
}

}  // namespace tarq
