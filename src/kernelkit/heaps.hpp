// Bounded heaps over parallel (index, key) arrays, root at array index 0. The
// max-heap keeps the smallest keys. The tie and NaN rules decide where equal
// keys end up, which callers' results depend on.
//
// Published in the native function table: modules that keep a bounded set of
// best candidates (gene choice among them) share these heaps and their ties.
#pragma once

#include <cstdint>

namespace sorvel::kernelkit {
namespace {

template <bool Max>
void sift_down(uint32_t* indices, float* keys, float x, uint32_t v, uint32_t size) {
  const uint64_t n = size;
  uint64_t pos = 1, c = 2;  // positions count from 1
  while (c <= n) {
    uint64_t child = c;
    if (c < n) {
      if constexpr (Max) child = keys[c - 1] > keys[c] ? c : c + 1;
      else child = keys[c - 1] >= keys[c] ? c + 1 : c;
    }
    const float k = keys[child - 1];
    if constexpr (Max) {
      if (x > k) break;
    } else {
      if (!(x >= k)) break;  // x below the child, or either is NaN
    }
    keys[pos - 1] = k;
    indices[pos - 1] = indices[child - 1];
    pos = child;
    c = 2 * child;
  }
  keys[pos - 1] = x;
  indices[pos - 1] = v;
}

template <bool Max>
void heap_replace_top(uint32_t* indices, float* keys, uint32_t new_index, float new_key, uint32_t size) {
  sift_down<Max>(indices, keys, new_key, new_index, size);
}

// Sifts the last element from the root over all `size` positions: the last slot
// still takes part as a child, which decides ties at the last parent.
template <bool Max> void heap_pop(uint32_t* indices, float* keys, uint32_t size) {
  if (size == 0) return;
  sift_down<Max>(indices, keys, keys[size - 1], indices[size - 1], size);
}

template <bool Max> void heap_sort(uint32_t* indices, float* keys, uint32_t size) {
  for (uint32_t n = size; n >= 1; --n) {
    const float root_key = keys[0];
    const uint32_t root_index = indices[0];
    heap_pop<Max>(indices, keys, n);
    keys[n - 1] = root_key;
    indices[n - 1] = root_index;
  }
}

}  // namespace
}  // namespace sorvel::kernelkit
