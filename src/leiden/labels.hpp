// Final labels from a run's community ids: communities of at least
// `min_cluster_size` cells are numbered in order of their ids, and every cell
// of a smaller one takes the label of its first listed nearest neighbour that
// already has one (an earlier cell, or a cell of a kept community).
//
// The scan stops at the first cell it cannot label and says why; the entry
// points turn that into their result or error.
#pragma once

#include <algorithm>
#include <cstdint>

namespace sorvel::leiden {
namespace {

enum class label_status { labelled, too_large, self_neighbor, no_neighbors, unlabelled };

struct label_outcome {
  label_status status;
  uint32_t num_final_communities;
  uint32_t cell;  // where the scan stopped
};

// Labels `communities` (n community ids, each below n) in place. `neighbors`
// is null when the caller passed None; it has k columns and a row for every
// cell. `sizes` and `to_label` are scratch of n entries.
inline label_outcome final_labels(uint32_t* const communities, uint32_t n, const uint32_t* neighbors,
                           uint64_t k, uint32_t min_cluster_size, uint32_t* const sizes,
                           uint32_t* const to_label) {
  std::fill_n(sizes, n, 0);
  for (uint32_t cell = 0; cell < n; ++cell) ++sizes[communities[cell]];
  uint32_t count = 0;
  for (uint32_t c = 0; c < n; ++c)
    if (sizes[c] >= min_cluster_size) to_label[c] = count++;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t community = communities[i];
    if (sizes[community] >= min_cluster_size) {
      communities[i] = to_label[community];
      continue;
    }
    if (!neighbors) return {label_status::no_neighbors, count, i};
    const uint32_t* row = neighbors + uint64_t(i) * k;
    bool found = false;
    for (uint64_t j = 0; j < k && !found; ++j) {
      const uint32_t v = row[j];
      if (v >= n) return {label_status::too_large, count, i};
      if (v == i) return {label_status::self_neighbor, count, i};
      if (v < i) {
        communities[i] = communities[v];
        found = true;
      } else if (sizes[communities[v]] >= min_cluster_size) {
        communities[i] = to_label[communities[v]];
        found = true;
      }
    }
    if (!found) return {label_status::unlabelled, count, i};
  }
  return {label_status::labelled, count, n};
}

}  // namespace
}  // namespace sorvel::leiden
