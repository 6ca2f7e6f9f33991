// How the elements of a job array hand their work back and forth through
// folders the nodes share with the host: the portions cut into chunks, one
// chunk an element, and the answers left as files named by their portions.
#ifndef TARQ_ANSWER_FILES_H
#define TARQ_ANSWER_FILES_H

#include <filesystem>
#include <string_view>
#include <vector>

namespace tarq {

// The portions cut into chunks of at most `chunk`, in order.
std::vector<std::vector<int>> cut_into_chunks(const std::vector<int>& portions, int chunk);

// Answer files as the elements leave them: "N" for portion N, written under a
// temporary name first and renamed, so a reader never sees half an answer.
void write_answer_file(const std::filesystem::path& answers, int portion, std::string_view text);
// The portion numbers of the finished answer files in the folder, in order.
std::vector<int> finished_answer_files(const std::filesystem::path& answers);

// The portion an answer file's name names ("17"), or 0 for any other name
// (".partial-17-4242", "0", "x").
int answer_file_portion(const char* name);

}  // namespace tarq

#endif
