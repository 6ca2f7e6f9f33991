/*
 * Takes a finished result from the checks on its target to the renamed files. export_result opens
 * the result first, since the checks need its journal's path, then passes it slab by slab to one
 * ExportWriter, so that the format matters only in choosing the writer, the lock and the sidecar.
 * The count of roots summed over the slabs goes to the writer's finish() and into the sidecar,
 * which is therefore made last. The targets stay as they were until the drafts are complete and
 * synced.
 */
#include "results/export.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "results/draft_file.h"
#include "results/export_formats.h"
#include "results/finished_result.h"
#include "results/parallel.h"
#include "results/slabs.h"
#include "text/usage_error.h"

namespace tarq {

namespace fs = std::filesystem;

namespace {

enum class Format { kNetcdf, kNpy, kCsv };

Format format_of(const std::string& target) {
  if (has_extension(target, ".nc")) return Format::kNetcdf;
  if (has_extension(target, ".npy")) return Format::kNpy;
  if (has_extension(target, ".csv")) return Format::kCsv;
  throw InputRefused("cannot tell which format to export from the name '" + target +
                     "': it must end in .nc (NetCDF), .npy (NumPy) or .csv");
}

// The NetCDF writer gets the draft's path, the other two its open descriptor, so the draft has to
// outlive the writer.
std::unique_ptr<ExportWriter> writer_for(Format format, const DraftFile& draft, const TaskGrid& grid,
                                         const ExportSource& source) {
  switch (format) {
    case Format::kNetcdf:
      return netcdf_writer(draft.path(), grid, source);
    case Format::kNpy:
      return npy_writer(draft.fd(), grid);
    case Format::kCsv:
      break;
  }
  return csv_writer(draft.fd(), grid);
}

}  // namespace

std::vector<std::string> export_files(const std::string& target) {
  if (format_of(target) == Format::kNetcdf) return {target};
  // Only the last extension is swapped: run.v2.csv goes with run.v2.json.
  return {target, fs::path(target).replace_extension(".json").string()};
}

void check_export_target(const std::string& result, const std::string& journal, const std::string& target) {
  if (target.empty()) throw InputRefused("the export needs a name, not ''");
  for (const std::string& file : export_files(target)) {
    std::error_code file_error, result_error;
    // Links are resolved here, so a target that is a symlink to the result is refused;
    // check_target alone would let the link be replaced. Where a path cannot be resolved, the
    // decision is left to check_target.
    fs::path file_path = fs::weakly_canonical(file, file_error), result_path = fs::weakly_canonical(result, result_error);
    if (!file_error && !result_error && file_path == result_path)
      throw InputRefused("will not export onto " + file + ": it is the result file itself");
    try {
      check_target(file, "the export", {{result, "the result file"}, {journal, "the journal"}});
    } catch (const std::runtime_error& e) {
      throw InputRefused(e.what());
    }
  }
}

Exported export_result(const std::string& result, const std::string& workdir, const std::string& target,
                       const std::string& version) {
  FinishedResult finished(result, work_folder_of(result, workdir));
  check_export_target(result, finished.journal(), target);
  TaskGrid grid(finished.params(), finished.counts());
  ExportSource source{finished.task(), fs::absolute(result).string(), version, finished.params().cubesize,
                      finished.params().step};
  Exported done;
  done.files = export_files(target);
  for (const std::string& file : done.files) clear_drafts(file + kDraftMark);
  DraftFile draft(target + kDraftMark);
  // HDF5 locks the NetCDF file itself while it has it open.
  if (format_of(target) != Format::kNetcdf) draft.hold();
  std::unique_ptr<ExportWriter> writer = writer_for(format_of(target), draft, grid, source);
  ReadProgress progress(finished.counts().maxPortionNumber);
  read_slabs(
      finished, grid, core_count(),
      [&](const Slab& slab) {
        writer->add(slab);
        done.roots += slab.roots;
        done.lines += slab.lines;
        done.copies += slab.copies;
      },
      [&](long long portions) { progress.update(portions, done.lines); });
  writer->finish(done.roots);
  // Destroyed before the draft it was given is synced and moved.
  writer.reset();
  progress.finish();
  // Empty for NetCDF, which has no sidecar. If a later step throws, its destructor removes the
  // unmoved draft.
  std::unique_ptr<DraftFile> sidecar;
  if (done.files.size() > 1) {
    sidecar = std::make_unique<DraftFile>(done.files[1] + kDraftMark);
    sidecar->hold();
    std::string json = sidecar_json(source, done.roots);
    sidecar->write_all(json.data(), json.size());
  }
  // symlink_status does not follow a link, so one that points nowhere is announced as well.
  for (const std::string& file : done.files)
    if (fs::exists(fs::symlink_status(file))) std::fprintf(stderr, "tarq-host: replacing %s\n", file.c_str());
  // Both drafts are synced before either is renamed: a failed sync throws with the old files still
  // in place.
  draft.sync();
  if (sidecar) sidecar->sync();
  draft.move_to(target);
  if (sidecar) sidecar->move_to(done.files[1]);
  return done;
}

}  // namespace tarq
