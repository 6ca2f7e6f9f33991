// The small task whose answer the tests know by heart, kept in one file.
#ifndef TARQ_TEST_FIXTURES_H
#define TARQ_TEST_FIXTURES_H

#include <string>

namespace tarq::test {

// Two portions (n1 = 1, n2 = 2, n3 = 1) of eight root lines each.
constexpr char kSmallTask[] = "0 1 -1 1 0 1 0.5 2";

// Its sixteen root lines as the worker writes them, portion 1's eight first.
std::string small_task_roots();

// The eight root lines of portion 1 or 2.
std::string small_task_portion_roots(int portion_number);

}  // namespace tarq::test

#endif
