// Work spread over every core: items taken in order by as many threads,
// the calling thread woken as they finish.
#ifndef TARQ_PARALLEL_H
#define TARQ_PARALLEL_H

#include <functional>

namespace tarq {

// The threads to use: one a core.
int core_count();

// Runs work(item, thread) once for each item from 0 to count - 1, the items
// taken in their order by `threads` threads (thread from 0). The calling
// thread calls watch(done) each time items have ended, with how many have,
// and rethrows the first exception of a work item or of watch once every
// thread has stopped; no item is begun after one has thrown.
void on_all_cores(long long count, int threads, const std::function<void(long long item, int thread)>& work,
                  const std::function<void(long long done)>& watch);

}  // namespace tarq

#endif
