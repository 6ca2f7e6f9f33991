// Where this tarq-host finds its own files: the problem library and the
// worker built and installed beside it.
#ifndef TARQ_INSTALLATION_H
#define TARQ_INSTALLATION_H

#include <filesystem>
#include <string>
#include <vector>

namespace tarq {

// This tarq-host's own absolute path, for commands that work from any folder.
std::string own_path();

// The folder this tarq-host was started from, where its library and worker are built.
std::filesystem::path own_directory();

// The worker a run takes without --worker-command: tarq-batch beside this host.
std::filesystem::path own_batch_worker();
// Whether worker is that tarq-batch, to be kept running and fed portion after
// portion; any other worker runs one process a portion.
bool long_lived_worker(const std::vector<std::string>& worker);

// The problem library to load: the one given (--library), else the one built with this host.
std::string library_of(const std::string& given);

}  // namespace tarq

#endif
