// Parallel regions: shares of work, the interpreter lock, and the error slot.
//
// A region is split into T shares, T being the thread count the call fixed
// from its `num_threads`. OpenMP may grant a smaller team (thread limits,
// nested regions, a huge request); every share still runs, a thread taking
// shares t, t + team, ... so results are exactly those of T threads.
//
// Kernels run with the interpreter lock released. A share that fails records
// its error in the call's single error slot: the first error is kept, later
// ones are discarded, and the calling thread raises it once the region is over.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#include "core/natives.hpp"

namespace sorvel {
namespace {

// Team size asked of OpenMP for T shares: more threads than four per processor
// never pay, and asking for absurd teams makes the runtime complain.
inline uint32_t team_request(uint32_t shares) {
  const int64_t cap = std::min<int64_t>(omp_get_thread_limit(), 4 * int64_t(omp_get_num_procs()));
  return uint32_t(std::clamp<int64_t>(cap, 1, std::max<int64_t>(shares, 1)));
}

// Runs share(s) for every s in [0, shares), in parallel.
template <typename Share> void run_shares(uint32_t shares, Share&& share) {
  if (shares == 0) return;
  if (shares == 1) {
    share(uint32_t{0});
    return;
  }
#pragma omp parallel num_threads(team_request(shares))
  {
    const uint32_t team = uint32_t(omp_get_num_threads());
    for (uint32_t s = uint32_t(omp_get_thread_num()); s < shares; s += team) share(s);
  }
}

// Share t of `shares` equal contiguous chunks of n items: [lo, hi). The last
// chunks may be short or empty.
struct chunk {
  uint64_t lo, hi;
};
inline chunk chunk_range(uint64_t n, uint32_t shares, uint32_t t) {
  const uint64_t size = (n + shares - 1) / shares;
  const uint64_t lo = std::min(n, uint64_t(t) * size);
  return {lo, std::min(n, lo + size)};
}

// Runs rows(start, end) for the row range of every share of a compressed
// sparse matrix, split by stored entries with kernelkit's bound row-range entry
// of the index type. The caller checks that indptr is not empty.
template <typename Index, typename Rows>
void run_row_shares(view<const Index> indptr, uint32_t shares, Rows&& rows) {
  run_shares(shares, [&](uint32_t t) {
    const thread_range r = bound::get_thread_offset<Index>(indptr, t, shares);
    rows(r.start, r.end);
  });
}

// Releases the interpreter lock for its lifetime, when `release` (serial paths
// keep it; native entries release it only if the calling thread holds it).
class nogil {
 public:
  explicit nogil(bool release = true) : state_(release ? PyEval_SaveThread() : nullptr) {}
  ~nogil() {
    if (state_) PyEval_RestoreThread(state_);
  }
  nogil(const nogil&) = delete;
  nogil& operator=(const nogil&) = delete;

 private:
  PyThreadState* state_;
};

// The error slot of one call. Shares record failures from any thread, without
// the interpreter lock; the slot takes the lock only to build the exception.
class region_error {
 public:
  region_error() = default;
  region_error(const region_error&) = delete;
  region_error& operator=(const region_error&) = delete;
  ~region_error() {
    if (type_ || value_ || tb_) {
      PyGILState_STATE g = PyGILState_Ensure();
      Py_XDECREF(type_);
      Py_XDECREF(value_);
      Py_XDECREF(tb_);
      PyGILState_Release(g);
    }
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Keeps MemoryError unless an earlier error is kept.
  void no_memory() {
    record([] { PyErr_NoMemory(); });
  }

  // Runs `body` and records a failed allocation inside it; false if it failed.
  template <typename Body> bool guard(Body&& body) {
    try {
      body();
      return true;
    } catch (const std::bad_alloc&) {
      no_memory();
      return false;
    }
  }

  // With the interpreter lock held, after the region: moves the kept error
  // into the interpreter's error indicator, to be raised (the function's
  // traceback entry is added by its entry point) or reported otherwise.
  // Returns true if there was one.
  bool take() {
    if (!failed()) return false;
    PyErr_Restore(type_, value_, tb_);
    type_ = value_ = tb_ = nullptr;
    return true;
  }

 private:
  template <typename Make> void record(Make make) {
    PyGILState_STATE g = PyGILState_Ensure();
    if (!failed()) {
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      make();
      PyErr_Fetch(&type_, &value_, &tb_);
      PyErr_Restore(t, v, tb);
      failed_.store(true, std::memory_order_release);
    }
    PyGILState_Release(g);
  }

  std::atomic<bool> failed_{false};
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

// A flag that several shares may raise, e.g. on an index read from input that
// is out of range; checked once after the region.
class shared_flag {
 public:
  void set() { flag_.store(true, std::memory_order_relaxed); }
  bool is_set() const { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace
}  // namespace sorvel
