// Many resolutions at once: one whole run per resolution, each on one worker
// thread without the interpreter lock, the resolutions split into contiguous
// shares. Threads share only the read-only graph, the two flags of the
// labelling and the first failure; each run writes only its own row and count.
// A run works in labels of its own and copies them into its row at the end:
// another call may write the same row meanwhile, and the run reads its labels
// back as node numbers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "leiden/checks.hpp"
#include "leiden/messages.hpp"
#include "leiden/run.hpp"

namespace sorvel::leiden {
namespace {

// The first failure of any resolution, kept without the interpreter; its
// message is built on the calling thread after the region. Setting it is the
// failed mark: no resolution starts afterwards.
class first_failure {
 public:
  void record(const outcome& o, uint32_t resolution_index) {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    outcome_ = o;
    index_ = resolution_index;
    state_.store(2, std::memory_order_release);
  }
  bool failed() const { return state_.load(std::memory_order_acquire) != 0; }

  // With the lock, after the region: sets the exception; returns null.
  PyObject* raise(const array<const float>& resolutions, uint64_t k, uint32_t min_cluster_size) const {
    const float resolution = resolutions[index_];
    switch (outcome_.kind) {
      case outcome::no_neighbors: return none_neighbors();
      case outcome::stopped: interrupt_watch::raise_interrupt(); return nullptr;
      case outcome::no_memory: return memory_error("the run's storage");
      default: break;
    }
    std::string message = failure_message(outcome_, k, min_cluster_size, resolution);
    char* repr = PyOS_double_to_string(double(resolution), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!repr) return nullptr;
    message += std::string(" (resolution = ") + repr + ")";
    PyMem_Free(repr);
    return value_error(message.c_str());
  }

 private:
  std::atomic<int> state_{0};
  outcome outcome_{outcome::singletons};
  uint32_t index_ = 0;
};

// What every resolution reads and where it writes.
template <typename Index> struct resolution_runs {
  csr<Index> graph;
  uint32_t num_cells;
  const float* resolutions;
  uint64_t seed;
  const uint32_t* neighbors;  // null for None
  uint64_t k;
  uint32_t min_cluster_size;
  uint32_t* final_communities;  // a row per resolution
  uint64_t row_length;
  uint32_t* num_final_communities;
};

// Labelling faults that end only their resolution; the call reports them.
struct label_flags {
  std::atomic<int32_t> too_large{0}, self_neighbors{0};
};

// One resolution on the calling worker: its row and count, or its failure.
template <typename Index>
void leiden_nogil(const resolution_runs<Index>& in, uint32_t r, socket_checks& checks,
                  first_failure& failure, label_flags& flags) {
  if (in.num_cells == 0) {
    failure.record({outcome::singletons}, r);
    return;
  }
  std::unique_ptr<uint32_t[]> labels;
  try {
    labels = uninit<uint32_t>(in.num_cells);
  } catch (const std::bad_alloc&) {
    failure.record({outcome::no_memory}, r);
    return;
  }
  const outcome o = cluster_and_label(in.graph, in.num_cells, in.resolutions[r], in.seed,
                                      labels.get(), checks, in.neighbors, in.k, in.min_cluster_size);
  if (o.failed()) {
    failure.record(o, r);
    return;
  }
  std::copy_n(labels.get(), in.num_cells, in.final_communities + r * in.row_length);
  if (o.kind == outcome::too_large) flags.too_large.fetch_or(1);
  if (o.kind == outcome::self_neighbor) flags.self_neighbors.fetch_or(1);
  in.num_final_communities[r] = o.num_final_communities;
}

// Without the lock: the resolutions over T shares, none started once one failed.
template <typename Index>
void run_resolutions(const resolution_runs<Index>& in, uint32_t num_resolutions, uint32_t T,
                     interrupt_watch& watch, first_failure& failure, label_flags& flags) {
  run_shares(T, [&](uint32_t t) {
    const chunk c = chunk_range(num_resolutions, T, t);
    socket_checks checks{&watch};
    for (uint64_t i = c.lo; i < c.hi; ++i) {
      if (failure.failed()) break;
      leiden_nogil(in, uint32_t(i), checks, failure, flags);
    }
  });
}

}  // namespace
}  // namespace sorvel::leiden
