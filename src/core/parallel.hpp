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
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "core/natives.hpp"

namespace sorvel {
namespace {

// Team size asked of OpenMP for T shares: more threads than four per processor
// never pay, and asking for absurd teams makes the runtime complain.
inline uint32_t team_request(uint32_t shares) {
  const int64_t cap = std::min<int64_t>(omp_get_thread_limit(), 4 * int64_t(omp_get_num_procs()));
  return uint32_t(std::clamp<int64_t>(cap, 1, std::max<int64_t>(shares, 1)));
}

// The team of a region asked for with 0 threads: the runtime's default.
inline uint32_t default_team() { return uint32_t(std::max(1, omp_get_max_threads())); }

// The threads that can run a region of `shares` shares at once: what scratch
// kept per running thread is sized by, so that it follows the team and not
// `num_threads`.
inline uint32_t running_threads(uint32_t shares) { return shares <= 1 ? 1 : team_request(shares); }

// Runs share(slot, s) for every s in [0, shares), in parallel. `slot`, below
// running_threads(shares), numbers the thread that runs s; the thread of slot
// k runs shares k, k + team, ... one after another, so storage kept per slot
// serves one share at a time, first share k.
template <typename Share> void run_shares_on_threads(uint32_t shares, Share&& share) {
  if (shares == 0) return;
  if (shares == 1) {
    share(uint32_t{0}, uint32_t{0});
    return;
  }
#pragma omp parallel num_threads(team_request(shares))
  {
    // Counted in 64 bits: s + team must not wrap below `shares`.
    const uint64_t team = uint64_t(omp_get_num_threads());
    const uint32_t slot = uint32_t(omp_get_thread_num());
    for (uint64_t s = slot; s < shares; s += team) share(slot, uint32_t(s));
  }
}

// Runs share(s) for every s in [0, shares), in parallel.
template <typename Share> void run_shares(uint32_t shares, Share&& share) {
  run_shares_on_threads(shares, [&](uint32_t, uint32_t s) { share(s); });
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

// The error slot of one call. Shares record failures from any thread without
// the interpreter: an OpenMP worker has no thread state, and making one can
// itself fail when memory is short. The first failure is kept (its exception
// type, a static object, and its message, in plain memory); later ones are
// discarded. The calling thread raises the kept one after the region.
class region_error {
 public:
  region_error() = default;
  region_error(const region_error&) = delete;
  region_error& operator=(const region_error&) = delete;

  bool failed() const { return state_.load(std::memory_order_acquire) != 0; }

  // Keeps `type`(message) unless an earlier failure is kept. `type` is one of
  // the interpreter's exception types (PyExc_ValueError, ...), read without
  // the lock: they are static objects that outlive every call.
  [[gnu::format(printf, 3, 4)]] void fail(PyObject* type, const char* format, ...) {
    if (!claim()) return;
    type_ = type;
    va_list list;
    va_start(list, format);
    std::vsnprintf(message_, sizeof message_, format, list);
    va_end(list);
    state_.store(2, std::memory_order_release);
  }

  // Keeps OSError(code, strerror(code))-style failures: `type`(code, text).
  void fail_errno(PyObject* type, int code, const char* text) {
    if (!claim()) return;
    type_ = type;
    code_ = code;
    std::snprintf(message_, sizeof message_, "%s", text);
    state_.store(2, std::memory_order_release);
  }

  // Keeps MemoryError, saying what could not be had, unless an earlier
  // failure is kept.
  void no_memory(const char* what = "scratch storage for a share of the work") {
    fail(PyExc_MemoryError, "cannot allocate %s", what);
  }
  void no_memory(const char* what, uint64_t count, uint64_t size) {
    char message[sizeof message_];
    memory_message(message, sizeof message, what, count, size);
    fail(PyExc_MemoryError, "%s", message);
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

  // With the interpreter lock held, after the region: sets the kept failure
  // as the interpreter's pending exception, to be raised (the function's
  // traceback entry is added by its entry point) or reported otherwise.
  // Returns true if there was one.
  bool take() {
    if (!failed()) return false;
    if (code_ >= 0) {
      PyObject* value = Py_BuildValue("(is)", code_, message_);
      if (value) {
        PyErr_SetObject(type_, value);
        Py_DECREF(value);
      }
    } else PyErr_SetString(type_, message_);
    return true;
  }

 private:
  // The first caller wins the slot; 1 while it writes, 2 once written.
  bool claim() {
    int expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  }

  std::atomic<int> state_{0};
  PyObject* type_ = nullptr;
  int code_ = -1;             // >= 0: raised as type_(code_, message_)
  char message_[256] = {};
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

// The lowest failing item (an index, a list position) that any share offers,
// so a region reports the first fault in input order whatever its split.
class first_failure {
 public:
  void offer(uint64_t i) {
    uint64_t seen = first_.load(std::memory_order_relaxed);
    while (i < seen && !first_.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  }
  bool any() const { return first_.load(std::memory_order_relaxed) != UINT64_MAX; }
  uint64_t index() const { return first_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> first_{UINT64_MAX};
};

// Scratch sizes. Every call sizes its scratch in 64 bits before allocating:
// a request that overflows or exceeds the machine's physical memory raises
// MemoryError at once, instead of being zero-filled until the process is killed.
inline uint64_t physical_memory() {
  static const uint64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : UINT64_MAX;
  }();
  return bytes;
}

// True if `count` items of `size` bytes fit in the machine's memory; touches
// no interpreter state.
inline bool fits_in_memory(uint64_t count, uint64_t size) {
  uint64_t bytes;
  return !__builtin_mul_overflow(count, size, &bytes) && bytes <= physical_memory();
}

// True if `count` items of `size` bytes may be asked for; otherwise MemoryError
// is set (the interpreter lock must be held).
inline bool scratch_fits(uint64_t count, uint64_t size) {
  return fits_in_memory(count, size) || memory_error("scratch storage", count, size);
}

// Storage owned by the call whose elements are not initialised: every element
// is written before it is read, so zero-filling would only cost a pass over
// memory. With pages::huge, blocks of 4 MiB or more are mapped with transparent
// huge pages where the system allows them on request: for scratch touched once,
// first-touch faults of 4 KiB pages would cost more than the writes that fill it.
enum class pages { small, huge };

template <typename T, pages Pages = pages::small> class scratch {
 public:
  scratch() = default;
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  scratch(scratch&& o) noexcept : data_(o.data_), size_(o.size_), bytes_(o.bytes_) {
    o.data_ = nullptr;
    o.size_ = o.bytes_ = 0;
  }
  ~scratch() { release(); }

  // Room for n elements (at least one, so data() is never null after success).
  // False with MemoryError set (the interpreter lock must be held).
  bool allocate(uint64_t n) {
    static_assert(std::is_trivially_default_constructible_v<T>);
    release();
    if (!scratch_fits(n, sizeof(T))) return false;
    const size_t bytes = size_t(std::max<uint64_t>(n, 1)) * sizeof(T);
    void* p;
    if (mapped(bytes)) {
      p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) p = nullptr;
      else madvise(p, bytes, MADV_HUGEPAGE);  // advice only: refused, pages stay small
    } else {
      p = std::malloc(bytes);
    }
    if (!p) return memory_error("scratch storage", n, sizeof(T));
    data_ = static_cast<T*>(p);
    bytes_ = bytes;
    size_ = n;
    return true;
  }
  void release() {
    if (data_) {
      if (mapped(bytes_)) munmap(data_, bytes_);
      else std::free(data_);
    }
    data_ = nullptr;
    size_ = bytes_ = 0;
  }
  T* data() const { return data_; }
  uint64_t size() const { return size_; }
  T& operator[](uint64_t i) const { return data_[i]; }

 private:
  static bool mapped(size_t bytes) { return Pages == pages::huge && bytes >= (size_t(4) << 20); }

  T* data_ = nullptr;
  uint64_t size_ = 0;
  size_t bytes_ = 0;
};

// With the interpreter lock held: runs `body`, the allocations of a call's
// scratch (sized with scratch_fits first); false with MemoryError set when one
// of them failed. Workers use region_error::guard instead.
template <typename Body> bool allocated(Body&& body) {
  try {
    body();
    return true;
  } catch (const std::bad_alloc&) {
    return memory_error("the call's scratch storage");
  }
}

// The scatter driver: T shares add into private accumulators (no atomics),
// then a parallel merge folds element i over the tables in a fixed order and
// hands the total to finish(i, total). A table belongs to one share, or, for
// exact (integer) sums, to one running thread, which adds all its shares into
// it: then the scratch follows the team that runs, not `num_threads`. The
// order of the fold is chosen per call; for integer sums it never matters, for
// float sums it is part of the result, and each share keeps a table of its own.
enum class merge_order {
  ascending,   // tables 0, 1, ..., n - 1
  last_first,  // tables n - 1, 0, 1, ..., n - 2
};

template <typename Acc> class share_accumulators {
 public:
  // Sizes the table list for `shares` shares of `size` accumulators each, one
  // table per share; each share makes its table when it starts (share()), so
  // its pages are first touched by the thread that uses them. False when the
  // whole would exceed the machine's memory or the list cannot be had;
  // touches no interpreter state (callers without the lock use it too), so the
  // caller raises.
  bool reserve(uint32_t shares, uint64_t size) { return reserve(shares, shares, size); }

  // The same for sums that do not depend on how items are grouped: one table
  // per thread that can run the `shares` shares at once (running_threads).
  bool reserve_per_thread(uint32_t shares, uint64_t size) {
    return reserve(shares, running_threads(shares), size);
  }

  // Shares of work, and tables (as many, or one per running thread).
  uint32_t shares() const { return shares_; }
  uint32_t tables() const { return uint32_t(parts_.size()); }
  uint64_t size() const { return size_; }

  // Table k, zero-filled; null with MemoryError kept in `errors` when it
  // cannot be had (never null for a size of 0). Called at most once per table
  // and region, from the thread that uses it; a table never made adds nothing
  // to the merge.
  Acc* share(uint32_t k, region_error& errors) {
    if (!size_) return &none_;
    std::vector<Acc>& part = parts_[k];
    try {
      part.assign(size_, Acc{});
    } catch (const std::bad_alloc&) {
      errors.no_memory("a share's accumulators", size_, sizeof(Acc));
      part.clear();
      return nullptr;
    }
    return part.data();
  }

  // In a region of run_shares_on_threads, the table of slot `slot`: made,
  // zero-filled, by the first of the slot's shares that asks for it (shares
  // that need no table make none), the same table, holding what earlier
  // shares left, for the later ones; null when it could not be had.
  Acc* thread_table(uint32_t slot, region_error& errors) {
    if (!size_) return &none_;
    std::vector<Acc>& part = parts_[slot];
    return part.empty() ? share(slot, errors) : part.data();
  }

  // The tables that were made, in `order`, for merges that combine several
  // tables element by element. May throw bad_alloc.
  std::vector<const Acc*> made(merge_order order) const {
    std::vector<const Acc*> out;
    for (uint32_t k = 0; k < tables(); ++k) {
      const std::vector<Acc>& part = parts_[position(order, k)];
      if (!part.empty()) out.push_back(part.data());
    }
    return out;
  }

  // Element i folded over the tables in `order` with add(total, part): the
  // first table's value, then the others added one by one.
  template <typename Add> Acc fold(uint64_t i, merge_order order, const Add& add) const {
    Acc total{};
    bool first = true;
    for (uint32_t k = 0; k < tables(); ++k) {
      const std::vector<Acc>& part = parts_[position(order, k)];
      if (part.empty()) continue;
      if (first) total = part[i];
      else add(total, part[i]);
      first = false;
    }
    return total;
  }

  // Hands fold(i) to finish(i, total) for every element; elements are split
  // into blocks merged in parallel, a few hundred at a time so a block's
  // totals stay in L1 while all tables add in. Call after the region.
  template <typename Add, typename Finish>
  void merge(merge_order order, const Add& add, const Finish& finish) const {
    const uint32_t n = tables();
    if (n == 0 || size_ == 0) return;
    // No more blocks than elements: the fold order, not the split, fixes the totals.
    const uint32_t blocks = uint32_t(std::min<uint64_t>(n, size_));
    run_shares(blocks, [&](uint32_t t) {
      constexpr uint64_t block = 256;
      const chunk c = chunk_range(size_, blocks, t);
      Acc total[block];
      for (uint64_t i0 = c.lo; i0 < c.hi; i0 += block) {
        const uint64_t len = std::min(block, c.hi - i0);
        std::fill_n(total, len, Acc{});
        bool first = true;
        for (uint32_t k = 0; k < n; ++k) {
          const std::vector<Acc>& whole = parts_[position(order, k)];
          if (whole.empty()) continue;
          const Acc* part = whole.data() + i0;
          if (first) std::copy_n(part, len, total);
          else
            for (uint64_t j = 0; j < len; ++j) add(total[j], part[j]);
          first = false;
        }
        for (uint64_t j = 0; j < len; ++j) finish(i0 + j, total[j]);
      }
    });
  }

 private:
  bool reserve(uint32_t shares, uint32_t tables, uint64_t size) {
    uint64_t total;
    if (__builtin_mul_overflow(uint64_t(tables), size, &total) ||
        !fits_in_memory(total, sizeof(Acc)) || !fits_in_memory(tables, sizeof(std::vector<Acc>)))
      return false;
    try {
      parts_.resize(tables);
    } catch (const std::bad_alloc&) {
      return false;
    }
    shares_ = shares;
    size_ = size;
    return true;
  }

  // The table that comes k-th in `order`.
  uint32_t position(merge_order order, uint32_t k) const {
    if (order == merge_order::ascending) return k;
    return k == 0 ? tables() - 1 : k - 1;
  }

  std::vector<std::vector<Acc>> parts_;
  uint32_t shares_ = 0;
  uint64_t size_ = 0;
  Acc none_{};  // what share() hands out for a size of 0: never indexed
};

// Runs walk(t, accumulators) for every share t of `acc`: share t's own table,
// or that of the thread running it when `acc` keeps one per running thread. A
// share whose table cannot be had records MemoryError in `errors` and skips.
template <typename Acc, typename Walk>
void scatter(share_accumulators<Acc>& acc, region_error& errors, const Walk& walk) {
  const bool per_share = acc.tables() == acc.shares();
  run_shares_on_threads(acc.shares(), [&](uint32_t slot, uint32_t t) {
    if (Acc* mine = per_share ? acc.share(t, errors) : acc.thread_table(slot, errors))
      walk(t, mine);
  });
}

}  // namespace
}  // namespace sorvel
