// How the passes read the caller's compressed matrices (offsets and indices
// checked where they are read, faults kept per share and published once) and
// how a pass is run over rows or blocks, into call-owned scratch that reaches
// the caller's outputs only once the input proved sound.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "core/buffers.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"

namespace sorvel::cellcheck {
namespace {

// Reading the caller's compressed matrices.

// A compressed sparse matrix as the kernels read it: `major` rows (CSR) or
// columns (CSC); nnz = indptr[major], checked against data and indices.
template <typename Value, typename Index> struct matrix {
  const Value* data;
  const Index* indices;
  const Index* indptr;
  uint32_t major;
  uint64_t nnz;
};

// Offsets and indices widen with their sign, so a negative one compares above
// every valid position in one unsigned compare.
template <typename Index> inline uint64_t widen(Index i) { return uint64_t(int64_t(i)); }

// What a pass found wrong with its input. Each share keeps its own and
// publishes it once, at its end.
struct faults {
  bool offset = false;  // indptr reaches past indptr[-1]
  bool index = false;   // an index outside the array it selects from
};

struct shared_faults {
  shared_flag offset, index;
  void publish(const faults& f) {
    if (f.offset) offset.set();
    if (f.index) index.set();
  }
  bool any() const { return offset.is_set() || index.is_set(); }
};

// The stored entries [lo, hi) of major position p. A position whose end does
// not exceed its start holds nothing, as the caller's order has it; one that
// reaches past indptr[-1] is invalid and is not read.
template <typename Value, typename Index>
inline bool entries(const matrix<Value, Index>& m, uint32_t p, uint64_t& lo, uint64_t& hi,
                    faults& f) {
  return extent(m.indptr, p, m.nnz, f.offset, lo, hi);
}

// mt_genes as the CSR kernels look genes up in it: a mask word per gene (all
// ones for a mitochondrial gene) that the value is ANDed with, and one more,
// zero, that every gene index outside [0, size) reads instead. Words rather
// than bytes, which vector loops cannot gather, or bits, which cost shifts.
template <typename Index> struct gene_select {
  // Index compares run at the index width: as unsigned 32-bit numbers a
  // negative int32 index lies at 2^31 or above, past every valid gene.
  using position = std::conditional_t<sizeof(Index) == 4, uint32_t, uint64_t>;
  std::vector<uint32_t> words;
  position size = 0;

  // False (MemoryError) when the table cannot be had.
  bool build(const array<char>& mt_genes) {
    const uint64_t addressable = sizeof(Index) == 4 ? uint64_t{1} << 31 : UINT64_MAX;
    size = position(std::min<uint64_t>(mt_genes.size(), addressable));
    try {
      words.resize(uint64_t(size) + 1);
    } catch (const std::bad_alloc&) {
      memory_error("the mitochondrial gene bits", uint64_t(size) + 1, sizeof(words[0]));
      return false;
    }
    for (position g = 0; g < size; ++g) words[g] = mt_genes[g] != 0 ? ~0u : 0u;
    words[size] = 0;
    return true;
  }
};

// ---------------------------------------------------------------------------
// Runs of a pass.

// Runs rows(first, last) over every row: on the calling thread when T <= 1,
// otherwise as T shares split by stored entries.
template <typename Index, typename Rows>
void run_rows(const Index* indptr, uint32_t num_rows, uint32_t T, Rows&& rows) {
  if (T <= 1) {
    if (num_rows > 0) rows(uint32_t{0}, num_rows);
    return;
  }
  run_row_shares<Index>(view<const Index>{indptr, size_t(num_rows) + 1}, T, rows);
}

// Runs block(lo, hi) over [0, n) cut into max(T, 1) contiguous blocks of
// nearly equal size, in share order.
template <typename Block> void run_blocks(uint64_t n, uint32_t T, Block&& block) {
  const uint32_t S = std::max<uint32_t>(T, 1);
  const uint64_t per = n / S, extra = n % S;
  run_shares(S, [&](uint32_t s) {
    const uint64_t lo = s * per + std::min<uint64_t>(s, extra);
    block(lo, lo + per + (s < extra ? 1 : 0));
  });
}

// Runs pass(first, last, f) over every row, each share publishing the faults
// it met, then, when none was met, copy(lo, hi) over the same T shares of
// rows: the pass writes call-owned scratch, the copy the caller's outputs.
template <typename Index, typename Pass, typename Copy>
void staged_rows(const Index* indptr, uint32_t num_rows, uint32_t T, shared_faults& found,
                 Pass&& pass, Copy&& copy) {
  run_rows(indptr, num_rows, T, [&](uint32_t first, uint32_t last) {
    faults f;
    pass(first, last, f);
    found.publish(f);
  });
  if (!found.any()) run_blocks(num_rows, T, copy);
}

// Storage for n values owned by the call, left uninitialised: every element
// is written before it is read. Null, with MemoryError set, when unavailable.
template <typename T> std::unique_ptr<T[]> scratch(uint64_t n) {
  std::unique_ptr<T[]> p(new (std::nothrow) T[std::max<uint64_t>(n, 1)]);
  if (!p) memory_error("scratch storage", std::max<uint64_t>(n, 1), sizeof(T));
  return p;
}

template <typename T> void copy_block(const T* from, T* to, uint64_t lo, uint64_t hi) {
  std::copy(from + lo, from + hi, to + lo);
}

}  // namespace
}  // namespace sorvel::cellcheck
