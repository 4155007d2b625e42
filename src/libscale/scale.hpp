// All samples: the reference every factor reads, the factors over T shares
// of samples (each with scratch of its own), and the final scaling to a
// geometric mean of 1 times the library sizes.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/binding.hpp"
#include "core/parallel.hpp"
#include "libscale/tmm.hpp"

namespace sorvel::libscale {
namespace {

// What the reference row gives every sample: the library size ratios, the
// reference's log expressions, and the genes it counts. Sized while the lock
// is held; false with MemoryError set.
struct reference_rows {
  std::vector<float> inverse_relative_library_size, log_normalized_X_ref;
  std::vector<uint32_t> ref_genes;

  bool size(uint32_t num_samples, uint32_t num_genes) {
    return allocated([&] {
      inverse_relative_library_size.resize(num_samples);
      log_normalized_X_ref.resize(num_genes);
      ref_genes.reserve(num_genes);
    });
  }

  template <typename Count>
  reference<Count> fill(const Count* X, uint32_t num_samples, uint32_t num_genes,
                        uint32_t ref_sample, float logratio_trim, float sum_trim, float A_cutoff,
                        const std::vector<float>& library_size) {
    using rule = count_rule<Count>;
    const Count* ref_row = X + size_t(ref_sample) * num_genes;
    const float ref_library_size = library_size[ref_sample];
    for (uint32_t s = 0; s < num_samples; ++s)
      inverse_relative_library_size[s] = ref_library_size / library_size[s];
    const float inverse_ref_library_size = 1.0f / ref_library_size;
    for (uint32_t g = 0; g < num_genes; ++g) {
      log_normalized_X_ref[g] = log2f(rule::to_float(ref_row[g]) * inverse_ref_library_size);
      if (!rule::is_zero(ref_row[g])) ref_genes.push_back(g);
    }
    return {X, num_genes, ref_row, ref_genes.data(), uint32_t(ref_genes.size()),
            log_normalized_X_ref.data(), inverse_relative_library_size.data(),
            library_size.data(), inverse_ref_library_size, logratio_trim,
            sum_trim, A_cutoff};
  }
};

// Every sample's factor into libscale: on the calling thread with the lock
// held when T is below 2, otherwise over T contiguous ranges of samples, one
// per share, with the lock released. False with the exception set.
template <typename Count>
bool all_factors(const reference<Count>& in, uint32_t num_samples, uint32_t T, float* libscale) {
  const uint32_t num_genes = in.num_genes;
  if (T <= 1) {
    scratch<Count> s;
    if (!allocated([&] { s.size(num_genes); })) return false;
    for (uint32_t i = 0; i < num_samples; ++i) libscale[i] = tmm_factor(in, i, s);
    return true;
  }
  region_error errors;
  {
    nogil unlocked;
    run_shares(T, [&](uint32_t t) {
      // Each share makes its own scratch, so a smaller team holds fewer sets.
      scratch<Count> s;
      if (!errors.guard([&] { s.size(num_genes); })) return;
      const uint32_t start = uint32_t(uint64_t(num_samples) * t / T);
      const uint32_t end = t == T - 1 ? num_samples : uint32_t(uint64_t(num_samples) * (t + 1) / T);
      for (uint32_t i = start; i < end; ++i) libscale[i] = tmm_factor(in, i, s);
    });
  }
  return !errors.take();
}

// The factors rescaled to a geometric mean of 1, then multiplied by the
// library sizes; one pass each, in sample order.
inline void final_scaling(float* libscale, const std::vector<float>& library_size,
                          uint32_t num_samples) {
  float sum_of_logs = 0.0f;
  for (uint32_t s = 0; s < num_samples; ++s) sum_of_logs += logf(libscale[s]);
  const float scale = expf(-sum_of_logs / float(num_samples));
  for (uint32_t s = 0; s < num_samples; ++s) libscale[s] = libscale[s] * scale;
  for (uint32_t s = 0; s < num_samples; ++s) libscale[s] = library_size[s] * libscale[s];
}

// Computes the factors of every sample into libscale, rescales them to a
// geometric mean of 1 and multiplies them by the library sizes. Returns null
// with the interpreter's exception set on failure.
template <typename Count>
PyObject* scale_libraries(const Count* X, uint32_t num_samples, uint32_t num_genes,
                          uint32_t ref_sample, float logratio_trim, float sum_trim, float A_cutoff,
                          const std::vector<float>& library_size, float* libscale,
                          uint32_t num_threads) {
  const uint32_t T = std::min(num_samples, num_threads);
  // Shares make their scratch when they start and free it when they end, so
  // at most one set per thread of the team exists at a time.
  const uint64_t workers = T <= 1 ? 1 : team_request(T);
  if (!scratch_fits(num_samples, sizeof(float)) || !scratch_fits(num_genes, 2 * sizeof(float)) ||
      !scratch_fits(workers * num_genes, scratch<Count>::bytes_per_gene))
    return nullptr;
  reference_rows rows;
  if (!rows.size(num_samples, num_genes)) return nullptr;
  const reference<Count> in = rows.fill(X, num_samples, num_genes, ref_sample, logratio_trim,
                                        sum_trim, A_cutoff, library_size);
  if (!all_factors(in, num_samples, T, libscale)) return nullptr;
  final_scaling(libscale, library_size, num_samples);
  Py_RETURN_NONE;
}

}  // namespace
}  // namespace sorvel::libscale
