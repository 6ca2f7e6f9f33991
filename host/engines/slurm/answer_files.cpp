#include "engines/slurm/answer_files.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sys/posix.h"

namespace fs = std::filesystem;

namespace tarq {

std::vector<std::vector<int>> cut_into_chunks(const std::vector<int>& portions, int chunk) {
  if (chunk < 1) throw std::invalid_argument("a chunk holds at least one portion, not " + std::to_string(chunk));
  std::vector<std::vector<int>> chunks;
  for (std::size_t i = 0; i < portions.size(); i += static_cast<std::size_t>(chunk))
    chunks.emplace_back(portions.begin() + static_cast<long>(i),
                        portions.begin() + static_cast<long>(std::min(portions.size(), i + chunk)));
  return chunks;
}

void write_answer_file(const fs::path& answers, int portion, std::string_view text) {
  fs::path final_name = answers / std::to_string(portion);
  fs::path temporary = answers / (".partial-" + std::to_string(portion) + "-" + std::to_string(getpid()));
  write_whole_file(temporary, text);
  std::error_code error;
  fs::rename(temporary, final_name, error);
  if (error) throw std::runtime_error("cannot rename " + temporary.string() + " to " + final_name.string() + ": " + error.message());
}

int answer_file_portion(const char* name) {
  long long n = 0;
  std::size_t length = 0;
  for (; name[length] >= '0' && name[length] <= '9'; ++length) {
    if (length == 10) return 0;
    n = n * 10 + (name[length] - '0');
  }
  return length == 0 || name[length] != '\0' || n > 0x7fffffff ? 0 : static_cast<int>(n);
}

std::vector<int> finished_answer_files(const fs::path& answers) {
  std::vector<int> portions;
  for (const fs::directory_entry& entry : fs::directory_iterator(answers))
    if (int n = answer_file_portion(entry.path().filename().c_str()); n != 0) portions.push_back(n);
  std::sort(portions.begin(), portions.end());
  return portions;
}

}  // namespace tarq
