// Harmony's driver: set-up, then outer iterations of clustering and
// correction until the objective settles, with the progress lines and signal
// checks between them. The stages are in setup.hpp, clustering.hpp,
// diversity.hpp and correction.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "harmonize/clustering.hpp"
#include "harmonize/correction.hpp"
#include "harmonize/diversity.hpp"
#include "harmonize/setup.hpp"

namespace sorvel::harmonize {
namespace {

// The clustering iterations of one outer iteration, on the rows in cell
// order. False with the lock held and the error set.
inline bool harmony_run::cluster(uint64_t iteration, lock_toggle& lock,
                                 uint64_t& num_Y_partials, objective_terms& terms) {
  const uint32_t max_clustering = a_.max_clustering_iterations;
  float past[3] = {0, 0, 0};
  sums_kept_ = false;  // R was assigned afresh since
  for (uint64_t c = 1; c <= max_clustering; ++c) {
    combine_Y_partials(num_Y_partials);
    const bool compute_objective = a_.early_stopping || c == max_clustering;
    const bool compute_Y = c < max_clustering;
    advance(block_span{}, block_at(0), compute_objective, compute_Y);
    for (uint64_t block = 0; block < num_blocks_; ++block)
      advance(block_at(block), block + 1 < num_blocks_ ? block_at(block + 1) : block_span{},
              compute_objective, compute_Y);
    sums_kept_ = compute_Y && can_keep_sums_;
    if (compute_Y) num_Y_partials = num_block_chunks_;
    if (compute_objective) {
      terms = evaluate(num_block_chunks_, false);
      if (!std::isfinite(terms.objective)) {
        lock.hold();
        PyErr_Format(PyExc_ValueError,
                     "the objective became non-finite in iteration %u (clustering iteration %u)",
                     uint32_t(iteration), uint32_t(c));
        return false;
      }
    }
    if (compute_objective && a_.early_stopping) {
      lock.hold();
      if (PyErr_CheckSignals() < 0) return false;
      if (a_.verbose &&
          !say("Clustering iteration " + with_commas(c) + ": objective = " +
               fixed2(terms.objective) + " (k-means error = " + fixed2(terms.kmeans_error) +
               ", entropy term = " + fixed2(terms.entropy_term) + ", diversity penalty = " +
               fixed2(terms.diversity_penalty) + ")"))
        return false;
      lock.release();
      const float objective = terms.objective;
      if (c <= 3) {
        past[c - 1] = objective;
        continue;
      }
      // Written as "not at least", so a NaN operand (a NaN tolerance) also
      // counts as settled.
      if (!(past[0] - objective >=
            a_.clustering_tolerance * std::fabs((past[1] + past[2]) + past[0])))
        break;
      past[0] = past[1];
      past[1] = past[2];
      past[2] = objective;
    } else {
      lock.hold();
      if (PyErr_CheckSignals() < 0) return false;
      lock.release();
    }
  }
  return true;
}

// Set-up, the first objective and the shuffled cell order; enters with the
// lock held, leaves with it released (or held, with the error set, on false).
inline bool harmony_run::initialize(lock_toggle& lock, objective_terms& terms) {
  uint64_t state = kernelkit_srand(a_.seed);
  lock.release();
  if (!set_up(lock)) return false;

  terms = evaluate(S_, true);
  lock.hold();
  for (uint64_t i = 0; i < N_; ++i) {
    const uint32_t j = kernelkit_randint(uint32_t(i + 1), &state);
    cell_order_[i] = cell_order_[j];
    cell_order_[j] = uint32_t(i);
  }
  if (!std::isfinite(terms.objective)) {
    PyErr_SetString(PyExc_ValueError, "the objective is not finite after initialization");
    return false;
  }
  if (a_.verbose && !say("Initialization is complete: objective = " + fixed2(terms.objective)))
    return false;
  if (PyErr_CheckSignals() < 0) return false;
  lock.release();
  return true;
}

// The ridge correction of Z and, on a cold start, the masses of its new
// assignment.
inline void harmony_run::correct(bool converged, bool cold_start) {
  sum_weighted_PCs();
  combine_W_slabs();
  compute_intercepts();
  compute_W();
  correct_slabs(converged, cold_start);
  if (cold_start) {
    sum_O_slabs();
    compute_E();
  }
}

// The progress lines of an outer iteration, with the lock held.
inline bool harmony_run::report_iteration(uint64_t iteration, const objective_terms& terms,
                                          bool converged) {
  const uint32_t max_iterations = a_.max_iterations;
  const std::string metrics = "objective = " + fixed2(terms.objective) + " (k-means error = " +
                              fixed2(terms.kmeans_error) + ", entropy term = " +
                              fixed2(terms.entropy_term) + ", diversity penalty = " +
                              fixed2(terms.diversity_penalty) + ")";
  const std::string line =
      max_iterations == 2147483647u
          ? "Completed " + with_commas(iteration) + " iteration" + plural(iteration) + ": " +
                metrics
          : "Completed " + with_commas(iteration) + " of " + with_commas(max_iterations) +
                " iteration" + plural(max_iterations) + ": " + metrics;
  if (!say(line)) return false;
  return !converged ||
         say("Reached convergence after " + with_commas(iteration) + " iteration" +
             plural(iteration));
}

inline bool harmony_run::run() {
  lock_toggle lock;
  objective_terms terms;
  if (!initialize(lock, terms)) return false;
  float prev_objective = terms.objective;

  uint64_t num_Y_partials = S_;
  const uint32_t max_iterations = a_.max_iterations;
  for (uint64_t iteration = 1; iteration <= max_iterations; ++iteration) {
    order_rows();
    const bool clustered = cluster(iteration, lock, num_Y_partials, terms);
    // R is the caller's again, also when the loop stopped on an error.
    unorder_R();
    if (!clustered) return false;
    const float objective = terms.objective;
    // A comparison with a NaN operand counts as converged.
    const bool converged = !(prev_objective - objective >= a_.tolerance * std::fabs(prev_objective));
    const bool cold_start = iteration < max_iterations && !converged;
    correct(converged, cold_start);
    if (cold_start) num_Y_partials = S_;
    lock.hold();
    if (a_.verbose && !report_iteration(iteration, terms, converged)) return false;
    if (converged) return true;
    if (PyErr_CheckSignals() < 0) return false;
    lock.release();
    prev_objective = objective;
  }
  lock.hold();
  if (a_.verbose && !say("Failed to converge after " + with_commas(max_iterations) + " iteration" +
                         plural(max_iterations)))
    return false;
  return true;
}

}  // namespace
}  // namespace sorvel::harmonize
