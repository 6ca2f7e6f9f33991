// The files a finished result is exported to, each written slab by slab
// as read_slabs hands them over: NetCDF-4 following the CF conventions,
// NumPy's .npy and CSV (the distinct roots, sorted by x, y and z).
#ifndef TARQ_EXPORT_FORMATS_H
#define TARQ_EXPORT_FORMATS_H

#include <memory>
#include <string>

#include "results/slabs.h"
#include "results/task_grid.h"
#include "sys/posix.h"

namespace tarq {

// What every export says of where it comes from.
struct ExportSource {
  std::string task;
  std::string result;   // its absolute path
  std::string version;  // tarq's
  int cubesize = 0;
  double step = 0;
};

// The function, as the files name it.
extern const char kFunctionText[];
// Which copy of a root on a shared face is kept.
extern const char kKeptCopyText[];

class ExportWriter {
 public:
  virtual ~ExportWriter() = default;
  virtual void add(const Slab& slab) = 0;
  // Completes the file once every slab was added; roots: all kept.
  virtual void finish(long long roots) = 0;
};

// Each writes the file at path, which exists (an empty draft) and is its own.
std::unique_ptr<ExportWriter> netcdf_writer(const std::string& path, const TaskGrid& grid, const ExportSource& source);
std::unique_ptr<ExportWriter> npy_writer(const Fd& fd, const TaskGrid& grid);
std::unique_ptr<ExportWriter> csv_writer(const Fd& fd, const TaskGrid& grid);

// The sidecar of a .npy or .csv: the task and what the columns are, as JSON.
std::string sidecar_json(const ExportSource& source, long long roots);

}  // namespace tarq

#endif
