// `tarq-host plot`: the picture of a result file.
#include <cstdio>
#include <filesystem>

#include "commands/commands.h"
#include "results/plot.h"

namespace tarq {

namespace fs = std::filesystem;

int commands::plot(const Options& o) {
  if (o.positional.size() != 1) throw UsageError("plot needs exactly one RESULT file");
  fs::path result = o.positional[0];
  // Without an output the picture goes beside the result: result.dat gives result.png. The
  // extension is replaced in a copy, so result still names the file to read.
  fs::path picture = o.output.empty() ? fs::path(result).replace_extension(".png") : fs::path(o.output);
  plot_result(result, picture, o.picture);
  std::printf("picture: %s\n", picture.c_str());
  return 0;
}

}  // namespace tarq
