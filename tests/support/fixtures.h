// The tasks the tests share, and the answer of the small one, which they know by heart.
#ifndef TARQ_TEST_FIXTURES_H
#define TARQ_TEST_FIXTURES_H

#include <string>
#include <vector>

namespace tarq::test {

// Two portions (n1 = 1, n2 = 2, n3 = 1) of eight root lines each.
constexpr char kSmallTask[] = "0 1 -1 1 0 1 0.5 2";

// 75 portions (n1 = 5, n2 = 5, n3 = 3) of cubesize 8: 1,925 root lines in all.
constexpr char kLargerTask[] = "-1 1 -1 1 0 1 0.05 8";

// The small task's sixteen root lines as the worker writes them, portion 1's eight first.
std::string small_task_roots();

// The eight root lines of portion 1 or 2.
std::string small_task_portion_roots(int portion_number);

// The portion text of every portion of a task, in order, as the library
// writes them for a host. Throws std::invalid_argument for a task the
// library would refuse.
std::vector<std::string> portion_texts(const char* task);

}  // namespace tarq::test

#endif
