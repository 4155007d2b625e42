// The graph contract of both entry points, checked before any run: the CSR
// arrays within each other, the weights usable, and every entry matched by one
// of the other direction, since the moves of the core only settle on an
// undirected graph.
//
// Another thread may write the caller's arrays while the call runs. The check
// reads each offset once, into a copy the runs take their rows from; columns
// and weights stay the caller's, and every later pass checks a column where it
// reads it (move.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/parallel.hpp"

namespace sorvel::leiden {
namespace {

// The refusal of a graph that another thread wrote after the check pass had
// read it: a later read no longer finds what the pass found.
constexpr const char* graph_changed = "the graph changed during the call";

// Symmetry of a checked graph, exactly: every row's (column, weight) multiset
// against the entries that point to the row, gathered by a counting sort, so
// rows may be in any order and repeat a column. Sets ValueError naming the
// first stored entry in row order that no entry of the other direction
// matches: the first (row u, column v, weight w) whose occurrence in row u
// outnumbers the entries (row v, column u, weight w). The rows are the check
// pass's copy of indptr; the columns are read again, so checked again before
// they index the sort.
template <typename Index>
bool check_symmetry(const array<float>& data, const array<Index>& indices, const Index* indptr,
                    uint64_t n) {
  const uint64_t nnz = uint64_t(indptr[n]);
  struct item {
    uint64_t column;
    float weight;
    uint64_t position;
    bool operator<(const item& o) const {
      if (column != o.column) return column < o.column;
      if (weight != o.weight) return weight < o.weight;
      return position < o.position;
    }
  };
  if (!scratch_fits(n + 1, sizeof(uint64_t)) || !scratch_fits(nnz, sizeof(uint32_t) + sizeof(float)))
    return false;
  std::vector<uint64_t> tptr;
  std::vector<uint32_t> trow;
  std::vector<float> tweight;
  std::vector<item> own, other;
  if (!allocated([&] {
        tptr.assign(n + 1, 0);
        trow.resize(nnz);
        tweight.resize(nnz);
      }))
    return false;
  for (uint64_t j = 0; j < nnz; ++j) {
    const uint64_t v = uint64_t(indices[j]);
    if (v >= n) return value_error(graph_changed);
    ++tptr[v];
  }
  uint64_t sum = 0;
  for (uint64_t v = 0; v <= n; ++v) {
    const uint64_t c = tptr[v];
    tptr[v] = sum;
    sum += c;
  }
  // A column other than the counting pass's may take a slot of another row's,
  // never one past the entries.
  for (uint64_t u = 0; u < n; ++u)
    for (uint64_t j = uint64_t(indptr[u]); j < uint64_t(indptr[u + 1]); ++j) {
      const uint64_t v = uint64_t(indices[j]);
      if (v >= n || tptr[v] >= nnz) return value_error(graph_changed);
      const uint64_t p = tptr[v]++;
      trow[p] = uint32_t(u);
      tweight[p] = data[j];
    }
  for (uint64_t v = n; v > 0; --v) tptr[v] = tptr[v - 1];
  tptr[0] = 0;
  for (uint64_t u = 0; u < n; ++u) {
    const uint64_t s = uint64_t(indptr[u]), e = uint64_t(indptr[u + 1]);
    own.clear();
    other.clear();
    if (!allocated([&] {
          for (uint64_t j = s; j < e; ++j) own.push_back({uint64_t(indices[j]), data[j], j});
          for (uint64_t p = tptr[u]; p < tptr[u + 1]; ++p) other.push_back({trow[p], tweight[p], 0});
        }))
      return false;
    std::sort(own.begin(), own.end());
    std::sort(other.begin(), other.end());
    // Walk both in (column, weight) order; an entry of `own` is unmatched once
    // `other` has no more of its (column, weight).
    uint64_t first = UINT64_MAX;
    size_t q = 0;
    for (const item& a : own) {
      while (q < other.size() && (other[q].column < a.column ||
                                  (other[q].column == a.column && other[q].weight < a.weight)))
        ++q;
      if (q < other.size() && other[q].column == a.column && other[q].weight == a.weight) ++q;
      else first = std::min(first, a.position);
    }
    if (first != UINT64_MAX) {
      const uint64_t v = uint64_t(indices[first]);
      char message[320];
      std::snprintf(message, sizeof message,
                    "the graph is not symmetric: the entry at position %llu (row %llu, column %llu, "
                    "weight %.9g) has no entry of the same weight at row %llu, column %llu",
                    (unsigned long long)first, (unsigned long long)u, (unsigned long long)v,
                    double(data[first]), (unsigned long long)v, (unsigned long long)u);
      return value_error(message);
    }
  }
  return true;
}

// splitmix64's finish: a bijection of 64-bit words in which every output bit
// depends on every input bit.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The key of one symmetry fingerprint, drawn anew on every call from a
// counter, the address of a stack variable and a time stamp. It is no secret,
// only unknown before the call: entries whose prints cancel under one key do
// not under the next, so a search made ahead of a call finds nothing. The
// verdict does not depend on it: matched entries cancel under every key.
struct print_key {
  uint64_t k0, k1, k2;
};

inline print_key fresh_print_key() {
  static std::atomic<uint64_t> calls{0};
  const uint64_t count = calls.fetch_add(1, std::memory_order_relaxed);
  const uint64_t stamp = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t seed = mix64(mix64(count ^ uint64_t(uintptr_t(&count))) ^ stamp);
  return {mix64(seed + 0x9e3779b97f4a7c15ull), mix64(seed + 2 * 0x9e3779b97f4a7c15ull),
          mix64(seed + 3 * 0x9e3779b97f4a7c15ull)};
}

// The print of one undirected entry {lo, hi} (lo < hi < 2^32) of weight bits
// w: the same for (u, v, w) and (v, u, w). The pair passes two keyed rounds
// before the weight joins, so two entries collide only through a two-round
// differential of the mixer under keys the caller does not know; the last
// round spreads the weight. Odd, so that an entry repeated c times without
// its reverse adds c * print, never 0 mod 2^64.
inline uint64_t entry_print(const print_key& k, uint64_t lo, uint64_t hi, uint32_t w) {
  const uint64_t pair = mix64(mix64(((lo << 32) | hi) ^ k.k0) ^ k.k1);
  return mix64(pair ^ uint64_t(w) ^ k.k2) | 1;
}

// Sets ValueError for the first entry of row u (entries [s, e)), a row known
// to break the graph contract: its column outside [0, n), the row itself, or
// a weight not finite and above 0.
template <typename Index>
bool entry_fault(const array<float>& data, const array<Index>& indices, Index s, Index e, uint64_t n,
                 uint64_t u) {
  for (Index j = s; j < e; ++j) {
    const Index v = indices[j];
    if (v < 0 || uint64_t(v) >= n)
      return value_error("indices holds a column outside [0, len(indptr) - 1)");
    if (uint64_t(v) == u) return value_error("the graph holds a self entry (a cell in its own row)");
    const float x = data[j];
    if (!(x > 0.0f) || !std::isfinite(x))
      return value_error("data holds a weight that is not finite and above 0");
  }
  return value_error(graph_changed);  // the pass's fault is gone from this second read
}

// The graph contract, checked in one pass over the rows before any run:
// offsets from 0, non-decreasing and within data and indices; columns in
// [0, n) and never the row itself; weights finite and above 0, summing within
// float32 range (aggregated weights are float32 sums of them); and every entry
// (u, v, w) matched by an entry (v, u, w): the moves of the core only settle
// on an undirected graph. For the last, the pass adds the keyed prints of the
// entries above the diagonal and subtracts those below it, which leaves 0 on
// a symmetric graph whatever the order of the rows and the key; anything else
// is an asymmetric graph, whose first unmatched entry the exact walk then
// names. One 64-bit lane: a given asymmetric graph sums to 0 with a chance of
// about 2^-63 per call, each call under a new key, and then the queue phase's
// bound still ends the run; a second lane would double the hashing of the
// pass for a margin nothing needs. The pass reads each offset once, into
// `offsets` (n + 1 entries), and everything after it reads that copy.
template <typename Index>
bool check_graph(const array<float>& data, const array<Index>& indices, const array<Index>& indptr,
                 scratch<Index>& offsets) {
  if (indptr.size() == 0) {
    PyErr_SetString(PyExc_RuntimeError, "indptr must hold at least one entry");
    return false;
  }
  const uint64_t n = indptr.size() - 1;
  if (n > UINT32_MAX) return value_error("the graph has too many cells for 32-bit cell numbers");
  if (indptr[0] != 0) return value_error("indptr[0] must be 0");
  if (!offsets.allocate(n + 1)) return false;
  Index* const ptr = offsets.data();
  ptr[0] = 0;
  const print_key key = fresh_print_key();
  double total = 0.0;
  uint64_t balance = 0;
  for (uint64_t u = 0; u < n; ++u) {
    const Index s = ptr[u], e = indptr[u + 1];
    if (e < s) return value_error("indptr decreases");
    if (uint64_t(e) > indices.size()) return value_error("indptr reaches past the end of indices");
    if (uint64_t(e) > data.size()) return value_error("indptr reaches past the end of data");
    ptr[u + 1] = e;
    // The row's checks and prints in a loop free of branches, so that it runs
    // in vector lanes where the level has them (the weights' sum, in storage
    // order, does not: it has a loop of its own); a row that breaks the
    // contract is walked again for the first entry at fault. (A weight is
    // finite and above 0 when its bits lie in (0, the bits of +inf): no sign,
    // not 0, not inf or NaN.)
    uint64_t row = 0;
    uint32_t fault = 0;
    for (uint64_t j = uint64_t(s); j < uint64_t(e); ++j) {
      const uint64_t v = uint64_t(indices[j]);
      uint32_t bits;
      std::memcpy(&bits, &data[j], sizeof bits);
      fault |= uint32_t(v >= n) | uint32_t(v == u) | uint32_t(bits - 1u >= 0x7f7fffffu);
      const uint64_t print = entry_print(key, std::min(u, v), std::max(u, v), bits);
      row += v > u ? print : -print;
    }
    if (fault) return entry_fault(data, indices, s, e, n, u);
    balance += row;
    for (uint64_t j = uint64_t(s); j < uint64_t(e); ++j) total += double(data[j]);
  }
  if (total > double(FLT_MAX)) return value_error("the weights of the graph sum beyond float32 range");
  return balance == 0 || check_symmetry(data, indices, ptr, n);
}

}  // namespace
}  // namespace sorvel::leiden
