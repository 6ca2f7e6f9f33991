/*
 * Rebuilds the grid of a finished result one slab at a time along x while several threads read it.
 * Threads place the roots of a tile, all n3 portions at one (ix, jy), into the slab of its ix; the
 * calling thread passes complete slabs to take and reuses their memory. Both sides meet in a ring
 * under one mutex: the count of slabs handed over decides which tiles may begin, the count of
 * ended tiles when a slab is complete.
 */
#include "results/slabs.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "results/parallel.h"
#include "results/root_lines.h"

namespace tarq {

namespace {

// The slabs under way, a ring of them: a tile is begun only once its
// slab's place is free, and slabs are handed over as their tiles end.
class SlabRing {
 public:
  SlabRing(const FinishedResult& result, const TaskGrid& grid, int threads)
      : result_(result), grid_(grid), buffers_(static_cast<std::size_t>(threads)) {
    std::size_t slab_bytes = static_cast<std::size_t>(grid.y.points()) * (grid.carried.cubesize + 1) * sizeof(double);
    // Two slabs plus room for two tiles a thread, rounded up: 16 threads and n2 = 10 give 2 + 41 /
    // 10 = 6. The 96 MiB limit counts z alone, not the extra roots, and leaves at least two.
    int wanted = 2 + (2 * threads + grid.counts.n2 - 1) / grid.counts.n2;
    int affordable = static_cast<int>(std::max<std::size_t>(2, (std::size_t{96} << 20) / std::max<std::size_t>(slab_bytes, 1)));
    ring_.resize(static_cast<std::size_t>(std::min({wanted, affordable, grid.counts.n1})));
    for (int s = 0; s < static_cast<int>(ring_.size()); ++s) prepare(s);
  }

  void read_tile(long long tile, int thread) {
    int ix = static_cast<int>(tile / grid_.counts.n2), jy = static_cast<int>(tile % grid_.counts.n2);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // With a ring of 6 and 2 slabs handed over, cubes up to 7 may begin; cube 8 would share its
      // place with cube 2, still in use.
      free_.wait(lock, [&] { return stopped_ || ix < handed_ + static_cast<int>(ring_.size()); });
      if (stopped_) throw std::runtime_error("stopped");
    }
    Slab& slab = ring_[static_cast<std::size_t>(ix) % ring_.size()];
    Tally tally;
    for (int kz = 0; kz < grid_.counts.n3; ++kz) {
      // Numbered from 1, kz fastest: n2 = 4, n3 = 5, ix = 1, jy = 2, kz = 0 give (4 + 2) * 5 + 1 =
      // 31.
      int portion = (ix * grid_.counts.n2 + jy) * grid_.counts.n3 + kz + 1;
      result_.read_answer(portion, buffers_[static_cast<std::size_t>(thread)], [&](const char* begin, const char* end) {
        return for_each_root(begin, end, [&](Point p) { return keep(slab, ix, jy, p, tally); });
      });
    }
    // This lock also publishes the tile's unlocked writes to z: the calling thread reads the slab
    // only after seeing the full count under the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    slab.extra.insert(slab.extra.end(), tally.extra.begin(), tally.extra.end());
    slab.roots += tally.roots;
    slab.copies += tally.copies;
    slab.lines += tally.lines;
    slab.portions += grid_.counts.n3;
    ++tiles_ended_[static_cast<std::size_t>(ix) % ring_.size()];
  }

  // On the calling thread: hands over every slab whose tiles have all ended.
  void hand_over(const std::function<void(const Slab&)>& take) {
    for (;;) {
      std::size_t place = static_cast<std::size_t>(handed_) % ring_.size();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handed_ == grid_.counts.n1 || tiles_ended_[place] < grid_.counts.n2) return;
      }
      Slab& slab = ring_[place];
      std::sort(slab.extra.begin(), slab.extra.end(), [](const Slab::Extra& a, const Slab::Extra& b) {
        return a.i != b.i ? a.i < b.i : a.j != b.j ? a.j < b.j : a.z < b.z;
      });
      // The slab may be refilled for a later cube right after this call, so take must copy
      // whatever it wants to keep.
      take(slab);
      // Must come before handed_ grows, which lets in the new cube's tiles: they could otherwise
      // write into z while it is being cleared.
      if (handed_ + static_cast<int>(ring_.size()) < grid_.counts.n1) prepare(handed_ + static_cast<int>(ring_.size()));
      std::lock_guard<std::mutex> lock(mutex_);
      ++handed_;
      free_.notify_all();
    }
  }

  // Stops every tile waiting for its place, keeping the first failure.
  void stop(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tiles woken by a stop throw "stopped" and end up here too; they must not replace the real
    // cause.
    if (!stopped_) first_failure_ = failure;
    stopped_ = true;
    free_.notify_all();
  }
  std::exception_ptr first_failure() const { return first_failure_; }

 private:
  struct Tally {
    std::vector<Slab::Extra> extra;
    long long roots = 0, copies = 0, lines = 0;
    int i = -1, j = -1;  // the last line's column in the cube: where the next is looked for first
  };

  // Places a root of cube (ix, jy) in its column; false when it lies off the cube's grid.
  bool keep(Slab& slab, int ix, int jy, Point p, Tally& tally) const {
    int i = grid_.x.index_in(ix, p.x, tally.i), j = grid_.y.index_in(jy, p.y, tally.j < 0 ? -1 : tally.j);
    if (i < 0 || j < 0) return false;
    if (i != tally.i) tally.j = -1;  // a new x: its y from the first on
    tally.i = i;
    tally.j = j;
    ++tally.lines;
    if (i >= grid_.x.kept(ix) || j >= grid_.y.kept(jy)) {
      ++tally.copies;
      return true;
    }
    long long row = grid_.y.first(jy) + j;
    // No lock: a kept row belongs to one jy, and one thread reads the whole tile.
    double& lowest = slab.at(i, row);
    ++tally.roots;
    if (std::isnan(lowest)) {
      lowest = p.z;
    } else {
      // Roots 3, 1, 2 of one column: 3 is stored, 1 moves 3 to extra, 2 goes to extra itself, and
      // z keeps 1.
      tally.extra.push_back({i, row, std::max(lowest, p.z)});
      lowest = std::min(lowest, p.z);
    }
    return true;
  }

  void prepare(int cube) {
    Slab& slab = ring_[static_cast<std::size_t>(cube) % ring_.size()];
    slab.cube = cube;
    slab.first_x = grid_.x.first(cube);
    slab.width = grid_.x.kept(cube);
    slab.height = grid_.y.points();
    slab.z.assign(static_cast<std::size_t>(slab.height * slab.width), NAN);
    slab.extra.clear();
    slab.roots = slab.copies = slab.portions = slab.lines = 0;
    tiles_ended_.resize(ring_.size());
    tiles_ended_[static_cast<std::size_t>(cube) % ring_.size()] = 0;
  }

  const FinishedResult& result_;
  const TaskGrid& grid_;
  std::vector<std::vector<char>> buffers_;  // one a thread
  std::vector<Slab> ring_;
  std::vector<int> tiles_ended_;
  std::mutex mutex_;
  std::condition_variable free_;
  int handed_ = 0;
  bool stopped_ = false;
  std::exception_ptr first_failure_;
};

}  // namespace

void read_slabs(const FinishedResult& result, const TaskGrid& grid, int threads,
                const std::function<void(const Slab&)>& take, const std::function<void(long long)>& progress) {
  SlabRing ring(result, grid, threads);
  long long tiles = static_cast<long long>(grid.counts.n1) * grid.counts.n2;
  auto stopping = [&ring](const std::function<void()>& step) {
    try {
      step();
    } catch (...) {
      ring.stop(std::current_exception());
      throw;
    }
  };
  try {
    on_all_cores(
        tiles, threads, [&](long long tile, int thread) { stopping([&] { ring.read_tile(tile, thread); }); },
        [&](long long done) {
          stopping([&] { ring.hand_over(take); });
          progress(done * grid.counts.n3);
        });
  } catch (...) {
    // The exception caught here may be just a "stopped", so the recorded cause goes first.
    if (ring.first_failure()) std::rethrow_exception(ring.first_failure());
    throw;
  }
}

}  // namespace tarq
