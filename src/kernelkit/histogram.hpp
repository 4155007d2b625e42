// Histograms. Share t of T counts elements [t * chunk, (t + 1) * chunk) into a
// private histogram, allocated and zeroed by the thread that uses it: integer
// counts keep one per running thread, float sums one per share (or, where T
// of them would take more, a partial per element). The shares are then added
// bin by bin starting from the last share's and continuing in share order,
// which fixes the order of float additions for a given T. `counts` is written
// only once every bin number has been found in range.
//
// One driver serves the interpreter-callable histograms, which refuse a bin
// out of range, and the native entry of the function table, which cannot
// raise and skips it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"

namespace sorvel::kernelkit {
namespace {

template <typename T> T wrapping_add(T a, T b) {
  if constexpr (std::is_integral_v<T>)
    return T(std::make_unsigned_t<T>(a) + std::make_unsigned_t<T>(b));
  else
    return a + b;
}

// Bin numbers widen with their sign, so a negative one is out of range.
template <typename Bin> uint64_t widen(Bin b) {
  if constexpr (std::is_signed_v<Bin>) return uint64_t(int64_t(b));
  else return uint64_t(b);
}

// Adds weight(i) to counts[arr[i]] for i in [lo, hi); false if some bin number
// lies outside [0, num_bins) (that element is skipped).
template <typename Bin, typename Count, typename Weight>
bool count_range(const Bin* arr, uint64_t lo, uint64_t hi, Count* counts, uint64_t num_bins,
                 const Weight& weight) {
  bool in_range = true;
  for (uint64_t i = lo; i < hi; ++i) {
    const uint64_t b = widen(arr[i]);
    if (b >= num_bins) [[unlikely]] {
      in_range = false;
      continue;
    }
    counts[b] = wrapping_add(counts[b], weight(i));
  }
  return in_range;
}

struct histogram_outcome {
  bool scratch_failed = false;  // the private histograms could not be had
  uint64_t scratch_bytes = 0;   // what they would have taken
  shared_flag bin_out_of_range;

  void no_scratch(uint64_t tables, uint64_t table_bytes, uint64_t more = 0) {
    scratch_failed = true;
    if (__builtin_mul_overflow(tables, table_bytes, &scratch_bytes) ||
        __builtin_add_overflow(scratch_bytes, more, &scratch_bytes))
      scratch_bytes = UINT64_MAX;
  }
};

// What a bin number out of range does: refuse the call, leaving `counts` as it
// was (interpreter calls), or skip the element and count the rest (the native
// entry, which cannot raise).
enum class out_of_range { refuse, skip };

// One thread, counting in place; a refusal puts back a copy taken first,
// which costs what the zero-fill costs, instead of a second pass over arr.
template <out_of_range Rule, typename Bin, typename Count, typename Weight>
void serial_histogram(view<const Bin> arr, view<Count> counts, const Weight& weight,
                      histogram_outcome& outcome) {
  const uint64_t n = arr.size, num_bins = counts.size;
  constexpr bool refuse = Rule == out_of_range::refuse;
  std::vector<Count> saved;
  if (refuse) {
    try {
      saved.assign(counts.data, counts.data + num_bins);
    } catch (const std::bad_alloc&) {
      outcome.no_scratch(1, num_bins * sizeof(Count));
      return;
    }
  }
  std::fill_n(counts.data, num_bins, Count{});
  if (!count_range(arr.data, 0, n, counts.data, num_bins, weight)) {
    outcome.bin_out_of_range.set();
    if (refuse) std::copy(saved.begin(), saved.end(), counts.data);
  }
}

// Float sums of more shares than can run at once, with the totals of one
// histogram per share but without their scratch. Each running thread counts a
// share into its histogram, then hands every partial sum over at the share's
// first element of that bin (the share's other elements of the bin get +0) and
// clears it, so the histogram is zero again for its next share. The partials
// are then added into counts share by share in the fold order, element by
// element: adding +0 changes no sum that starts from +0 (none of them is -0),
// so every bin gets exactly the additions of the per-share merge. Scratch: a
// histogram per running thread and one partial per element.
template <out_of_range Rule, typename Bin, typename Count, typename Weight>
void ordered_histogram(view<const Bin> arr, view<Count> counts, uint32_t T, const Weight& weight,
                       region_error& errors, histogram_outcome& outcome) {
  const uint64_t n = arr.size, num_bins = counts.size;
  share_accumulators<Count> thread_counts;
  std::unique_ptr<Count[]> partials;
  if (!thread_counts.reserve_per_thread(T, num_bins) || !fits_in_memory(n, sizeof(Count)) ||
      !(partials = std::unique_ptr<Count[]>(new (std::nothrow) Count[n]))) {
    outcome.no_scratch(running_threads(T), num_bins * sizeof(Count), n * sizeof(Count));
    return;
  }
  Count* const partial = partials.get();
  nogil unlocked(PyGILState_Check());
  run_shares_on_threads(T, [&](uint32_t slot, uint32_t t) {
    Count* const into = thread_counts.thread_table(slot, errors);
    if (!into) return;
    const chunk c = chunk_range(n, T, t);
    if (!count_range(arr.data, c.lo, c.hi, into, num_bins, weight)) outcome.bin_out_of_range.set();
    for (uint64_t i = c.lo; i < c.hi; ++i) {
      const uint64_t b = widen(arr.data[i]);
      // Every partial is written: the merge below reads arr again, and
      // another thread may have written this bin number in range since.
      if (b >= num_bins) [[unlikely]] {
        partial[i] = Count{};
        continue;
      }
      partial[i] = into[b];
      into[b] = Count{};
    }
  });
  if (errors.failed() || (Rule == out_of_range::refuse && outcome.bin_out_of_range.is_set()))
    return;
  std::fill_n(counts.data, num_bins, Count{});
  auto add_share = [&](uint32_t t) {
    const chunk c = chunk_range(n, T, t);
    for (uint64_t i = c.lo; i < c.hi; ++i) {
      const uint64_t b = widen(arr.data[i]);
      if (b < num_bins) [[likely]] counts.data[b] = counts.data[b] + partial[i];
    }
  };
  add_share(T - 1);
  for (uint32_t t = 0; t + 1 < T; ++t) add_share(t);
}

// True when T histograms of num_bins take more than the ordered path's
// scratch, a histogram per running thread and a partial per element.
inline bool beyond_ordered_scratch(uint32_t T, uint64_t n, uint64_t num_bins) {
  const uint32_t threads = running_threads(T);
  if (threads >= T) return false;
  unsigned __int128 per_share = (unsigned __int128)T * num_bins;
  return per_share > (unsigned __int128)threads * num_bins + n;
}

// T >= 2 shares into private histograms, merged into counts. Integer counts
// do not depend on how elements are grouped, so each running thread counts
// all its shares into one histogram. Float sums are fixed by T: share t's
// partial sums start from zero, and bin j's total is p(T-1) + p(0) + ... +
// p(T-2) in that order; then every share keeps a histogram of its own unless
// that would take more scratch than the ordered path below.
// Releases the interpreter lock if the caller holds it.
template <out_of_range Rule, typename Bin, typename Count, typename Weight>
void shared_histogram(view<const Bin> arr, view<Count> counts, uint32_t T, const Weight& weight,
                      region_error& errors, histogram_outcome& outcome) {
  const uint64_t n = arr.size, num_bins = counts.size;
  constexpr bool refuse = Rule == out_of_range::refuse;
  constexpr bool exact = std::is_integral_v<Count>;
  if (!exact && beyond_ordered_scratch(T, n, num_bins)) {
    ordered_histogram<Rule>(arr, counts, T, weight, errors, outcome);
    return;
  }
  share_accumulators<Count> thread_counts;
  if (!(exact ? thread_counts.reserve_per_thread(T, num_bins) : thread_counts.reserve(T, num_bins))) {
    outcome.no_scratch(exact ? running_threads(T) : T, num_bins * sizeof(Count));
    return;
  }
  nogil unlocked(PyGILState_Check());
  scatter(thread_counts, errors, [&](uint32_t t, Count* into) {
    const chunk c = chunk_range(n, T, t);
    if (!count_range(arr.data, c.lo, c.hi, into, num_bins, weight)) outcome.bin_out_of_range.set();
  });
  if (errors.failed() || (refuse && outcome.bin_out_of_range.is_set())) return;
  thread_counts.merge(
      merge_order::last_first, [](Count& total, Count part) { total = wrapping_add(total, part); },
      [&](uint64_t b, Count total) { counts.data[b] = total; });
}

// When a share cannot get its histogram, `errors` holds MemoryError and
// `counts` is left as it was.
template <out_of_range Rule, typename Bin, typename Count, typename Weight>
void histogram(view<const Bin> arr, view<Count> counts, uint32_t num_threads, const Weight& weight,
               region_error& errors, histogram_outcome& outcome) {
  const uint32_t T = uint32_t(std::min<uint64_t>(arr.size, num_threads));
  if (T <= 1) serial_histogram<Rule>(arr, counts, weight, outcome);
  else shared_histogram<Rule>(arr, counts, T, weight, errors, outcome);
}

constexpr auto unit_weight = [](uint64_t) { return uint32_t{1}; };

// Native entry: cannot raise. Failures are reported as unraisable errors;
// when scratch cannot be had, the histogram is counted serially instead, which
// needs no allocation, so `counts` is always right for in-range bins.
template <typename Bin>
void bin_count_nogil(view<const Bin> arr, view<uint32_t> counts, uint32_t num_threads) {
  region_error errors;
  histogram_outcome outcome;
  histogram<out_of_range::skip>(arr, counts, num_threads, unit_weight, errors, outcome);
  const bool no_memory = outcome.scratch_failed || errors.failed();
  if (!no_memory && !outcome.bin_out_of_range.is_set()) return;
  if (no_memory) {
    region_error serial_errors;
    histogram_outcome serial;
    histogram<out_of_range::skip>(arr, counts, 1, unit_weight, serial_errors, serial);
  }
  PyGILState_STATE g = PyGILState_Ensure();
  char context[128];
  std::snprintf(context, sizeof context, "%s.bin_count_nogil", qualified_name());
  if (no_memory) {
    if (!errors.take()) memory_error("the histograms' scratch storage", 1, outcome.scratch_bytes);
    report_unraisable(context);
  }
  if (outcome.bin_out_of_range.is_set()) {
    PyErr_SetString(PyExc_ValueError, "arr holds a bin number outside [0, len(counts))");
    report_unraisable(context);
  }
  PyGILState_Release(g);
}

}  // namespace
}  // namespace sorvel::kernelkit
