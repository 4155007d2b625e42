// The graph contract of both entry points, checked before any run: the CSR
// arrays within each other, the weights usable, and every entry matched by one
// of the other direction, since the moves of the core only settle on an
// undirected graph.
#pragma once

#include <algorithm>
#include <cfloat>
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

// Symmetry of a checked graph, exactly: every row's (column, weight) multiset
// against the entries that point to the row, gathered by a counting sort, so
// rows may be in any order and repeat a column. Sets ValueError naming the
// first stored entry in row order that no entry of the other direction
// matches: the first (row u, column v, weight w) whose occurrence in row u
// outnumbers the entries (row v, column u, weight w).
template <typename Index>
bool check_symmetry(const array<float>& data, const array<Index>& indices, const array<Index>& indptr) {
  const uint64_t n = indptr.size() - 1;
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
  for (uint64_t j = 0; j < nnz; ++j) ++tptr[uint64_t(indices[j])];
  uint64_t sum = 0;
  for (uint64_t v = 0; v <= n; ++v) {
    const uint64_t c = tptr[v];
    tptr[v] = sum;
    sum += c;
  }
  for (uint64_t u = 0; u < n; ++u)
    for (uint64_t j = uint64_t(indptr[u]); j < uint64_t(indptr[u + 1]); ++j) {
      const uint64_t p = tptr[uint64_t(indices[j])]++;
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

// A 64-bit fingerprint of one undirected entry {u, v} of weight bits w: the
// same for (u, v, w) and (v, u, w), and well mixed (a splitmix64 finish).
inline uint64_t edge_print(uint64_t lo, uint64_t hi, uint32_t w) {
  uint64_t x = ((lo << 32) | hi) * 0x9e3779b97f4a7c15ull ^ uint64_t(w) * 0xc2b2ae3d27d4eb4full;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The graph contract, checked in one pass over the entries before any run:
// offsets from 0, non-decreasing and within data and indices; columns in
// [0, n) and never the row itself; weights finite and above 0, summing within
// float32 range (aggregated weights are float32 sums of them); and every entry
// (u, v, w) matched by an entry (v, u, w): the moves of the core only settle
// on an undirected graph. For the last, the pass adds the fingerprints of the
// entries above the diagonal and subtracts those below it, which leaves 0 on
// a symmetric graph whatever the order of the rows; anything else is an
// asymmetric graph, whose first unmatched entry the exact walk then names. (A
// deliberate collision gets past the sum; the queue phase's bound still ends
// the run.)
template <typename Index>
bool check_graph(const array<float>& data, const array<Index>& indices, const array<Index>& indptr) {
  if (indptr.size() == 0) {
    PyErr_SetString(PyExc_RuntimeError, "indptr must hold at least one entry");
    return false;
  }
  const uint64_t n = indptr.size() - 1;
  if (n > UINT32_MAX) return value_error("the graph has too many cells for 32-bit cell numbers");
  if (indptr[0] != 0) return value_error("indptr[0] must be 0");
  double total = 0.0;
  uint64_t balance = 0;
  for (uint64_t u = 0; u < n; ++u) {
    const Index s = indptr[u], e = indptr[u + 1];
    if (e < s) return value_error("indptr decreases");
    if (uint64_t(e) > indices.size()) return value_error("indptr reaches past the end of indices");
    if (uint64_t(e) > data.size()) return value_error("indptr reaches past the end of data");
    for (Index j = s; j < e; ++j) {
      const Index v = indices[j];
      if (v < 0 || uint64_t(v) >= n)
        return value_error("indices holds a column outside [0, len(indptr) - 1)");
      if (uint64_t(v) == u) return value_error("the graph holds a self entry (a cell in its own row)");
      const float x = data[j];
      if (!(x > 0.0f) || !std::isfinite(x))
        return value_error("data holds a weight that is not finite and above 0");
      total += double(x);
      uint32_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      const bool above = uint64_t(v) > u;
      const uint64_t print = edge_print(above ? u : uint64_t(v), above ? uint64_t(v) : u, bits);
      balance += above ? print : -print;
    }
  }
  if (total > double(FLT_MAX)) return value_error("the weights of the graph sum beyond float32 range");
  return balance == 0 || check_symmetry(data, indices, indptr);
}

}  // namespace
}  // namespace sorvel::leiden
