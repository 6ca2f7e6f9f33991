/*
 * Derives the host's own folder, worker and default library from the running executable's link in
 * /proc, so these do not depend on the working folder.
 */
#include "sys/installation.h"

#include <stdexcept>

namespace tarq {

namespace fs = std::filesystem;

std::string own_path() { return fs::read_symlink("/proc/self/exe").string(); }

fs::path own_directory() { return fs::path(own_path()).parent_path(); }

fs::path own_batch_worker() { return own_directory() / "tarq-batch"; }

bool long_lived_worker(const std::vector<std::string>& worker) {
  return worker.size() == 1 && worker[0] == own_batch_worker().string();
}

std::string library_of(const std::string& given) {
  fs::path path = given.empty() ? own_directory() / TARQ_LIBRARY_FROM_HOST : fs::path(given);
  if (!fs::exists(path)) throw std::runtime_error("no problem library at " + path.string());
  // Dots are resolved in the text alone, without following symbolic links: /a/b/../lib.so becomes
  // /a/lib.so.
  return fs::absolute(path).lexically_normal().string();
}

}  // namespace tarq
