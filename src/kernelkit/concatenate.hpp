// Concatenation of dense arrays and of CSR row pointers along the first axis.
//
// Both cut their output into 64-byte chunks numbered across all inputs and
// give each share one contiguous run of chunks, so threads balance bytes
// whatever the sizes of the inputs; a run may start or end inside an input
// and span several. The dense copy watches for keyboard interrupts, the
// row-pointer copy (small and quick) does not.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "core/binding.hpp"
#include "core/generic.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "core/raw_bytes.hpp"
#include "core/startup.hpp"
#include "kernelkit/listargs.hpp"

namespace sorvel::kernelkit {
namespace {

// Start of run t of T over n items: floor(t * n / T), the product in 128 bits.
inline uint64_t run_start(uint64_t n, uint64_t T, uint64_t t) {
  return uint64_t((unsigned __int128)t * n / T);
}

// The inputs of one concatenation, in chunks of `chunk` elements (or bytes).
template <typename Elem> struct chunked_inputs {
  std::vector<const Elem*> source;
  std::vector<uint64_t> count;         // elements of each input
  std::vector<uint64_t> offset;        // where each input starts in the output
  std::vector<uint64_t> chunk_offset;  // first chunk of each input
  std::vector<uint64_t> chunk_end;     // one past its last chunk
  uint64_t total = 0, chunks = 0;

  bool reserve(size_t n) {
    try {
      for (auto* v : {&count, &offset, &chunk_offset, &chunk_end}) v->reserve(n);
      source.reserve(n);
      return true;
    } catch (const std::bad_alloc&) {
      memory_error("the concatenation plan");
      return false;
    }
  }
  void add(const Elem* data, uint64_t n, uint64_t chunk) {
    source.push_back(data);
    count.push_back(n);
    offset.push_back(total);
    chunk_offset.push_back(chunks);
    total += n;
    chunks += (n + chunk - 1) / chunk;
    chunk_end.push_back(chunks);
  }
  // The input holding chunk c (inputs without chunks are passed over).
  size_t input_of(uint64_t c) const {
    return size_t(std::upper_bound(chunk_end.begin(), chunk_end.end(), c) - chunk_end.begin());
  }
};

// Walks chunks [lo, hi) as pieces, each inside one input and ending at the
// input's end, at `hi` or at a multiple of `block` chunks; piece(k, first,
// n) handles elements [first, first + n) of input k. After a piece that ends
// on a multiple of `block`, stop() may end the walk; returns the first chunk
// not handled (hi when the walk ran to its end).
template <typename Elem, typename Piece, typename Stop>
uint64_t walk_chunks(const chunked_inputs<Elem>& in, uint64_t chunk, uint64_t lo, uint64_t hi,
                     uint64_t block, const Piece& piece, const Stop& stop) {
  if (lo >= hi) return hi;
  size_t k = in.input_of(lo);
  uint64_t c = lo;
  while (c < hi) {
    const uint64_t next_block = (c / block + 1) * block;
    const uint64_t end = std::min({in.chunk_end[k], hi, next_block});
    const uint64_t first = (c - in.chunk_offset[k]) * chunk;
    const uint64_t n = std::min(in.count[k] - first, (end - c) * chunk);
    piece(k, first, n);
    c = end;
    while (k < in.chunk_end.size() && in.chunk_end[k] <= c) ++k;
    if (c % block == 0 && stop()) break;
  }
  return c;
}

// ---------------------------------------------------------------------------
// Dense arrays. Bytes are moved as they are, so every array must be a
// C-contiguous ndarray of one dtype that holds no object references (their
// pointers would be copied without references), with one number of
// dimensions (1 or 2) and one number of columns.

constexpr uint64_t dense_chunk = 64;
// Chunks between interrupt check points: 32 MiB of the output.
constexpr uint64_t dense_check_block = uint64_t(1) << 19;
// The serial copy checks for signals after every 32 MiB.
constexpr uint64_t dense_serial_piece = uint64_t(1) << 25;
// More runs than this gain nothing and only cost bookkeeping.
constexpr uint64_t dense_max_runs = uint64_t(1) << 16;

inline bool check_dense_element(PyArrayObject* a, PyArrayObject* first, Py_ssize_t k) {
  if (!holds_no_references(a, "arrays", k, "concatenate_dense copies raw bytes")) return false;
  PyArray_Descr* d = PyArray_DESCR(a);
  if (!PyArray_IS_C_CONTIGUOUS(a)) {
    PyErr_Format(PyExc_ValueError, "arrays[%zd] is not C-contiguous", k);
    return false;
  }
  const int ndim = PyArray_NDIM(a);
  if (ndim != 1 && ndim != 2) {
    PyErr_Format(PyExc_ValueError, "arrays[%zd] has %d dimensions, expected 1 or 2", k, ndim);
    return false;
  }
  if (a == first) return true;
  if (!PyArray_EquivTypes(d, PyArray_DESCR(first))) {
    PyErr_Format(PyExc_ValueError, "arrays[%zd] has dtype %R, arrays[0] has %R", k,
                 reinterpret_cast<PyObject*>(d),
                 reinterpret_cast<PyObject*>(PyArray_DESCR(first)));
    return false;
  }
  if (ndim != PyArray_NDIM(first)) {
    PyErr_Format(PyExc_ValueError, "arrays[%zd] has %d dimensions, arrays[0] has %d", k, ndim,
                 PyArray_NDIM(first));
    return false;
  }
  if (ndim == 2 && PyArray_DIM(a, 1) != PyArray_DIM(first, 1)) {
    PyErr_Format(PyExc_ValueError, "arrays[%zd] has %zd columns, arrays[0] has %zd", k,
                 Py_ssize_t(PyArray_DIM(a, 1)), Py_ssize_t(PyArray_DIM(first, 1)));
    return false;
  }
  return true;
}

// np.empty(shape, dtype=dtype), through the module's `np`, checked to be the
// writable C-contiguous array of `nbytes` bytes that the copy will fill.
inline PyObject* new_empty(PyObject* shape, PyObject* dtype, uint64_t nbytes) {
  owned np(PyObject_GetAttrString(this_module.instance, "np"));
  owned empty(np ? PyObject_GetAttrString(np.get(), "empty") : nullptr);
  owned kwargs(empty ? Py_BuildValue("{sO}", "dtype", dtype) : nullptr);
  owned positional(kwargs ? PyTuple_Pack(1, shape) : nullptr);
  if (!positional) return nullptr;
  owned result(PyObject_Call(empty.get(), positional.get(), kwargs.get()));
  if (!result) return nullptr;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(result.get());
  if (!PyArray_Check(result.get()) || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISWRITEABLE(a) ||
      uint64_t(PyArray_NBYTES(a)) != nbytes) {
    PyErr_SetString(PyExc_TypeError,
                    "np.empty did not return a writable C-contiguous array of the joined size");
    return nullptr;
  }
  return result.release();
}

// Parallel copy under the interrupt watch. An interrupted copy runs the
// interpreter's signal check: what it raises propagates (false); when it
// raises nothing (a handler that does not raise), the copy goes on from where
// each run stopped, so a completed call always returns the whole array.
inline bool copy_dense_parallel(const chunked_inputs<char>& in, char* out, uint32_t num_threads) {
  const uint64_t runs = std::min<uint64_t>({num_threads, in.chunks, dense_max_runs});
  std::vector<uint64_t> next, end;
  try {
    next.resize(runs);
    end.resize(runs);
  } catch (const std::bad_alloc&) {
    memory_error("the copy runs");
    return false;
  }
  for (uint64_t t = 0; t < runs; ++t) {
    next[t] = run_start(in.chunks, runs, t);
    end[t] = run_start(in.chunks, runs, t + 1);
  }
  auto piece = [&](size_t k, uint64_t first, uint64_t n) {
    std::memcpy(out + in.offset[k] + first, in.source[k] + first, n);
  };
  for (;;) {
    interrupt_watch watch;
    if (!watch.start()) return false;
    {
      nogil unlocked;
      run_shares(uint32_t(runs), [&](uint32_t t) {
        next[t] = walk_chunks(in, dense_chunk, next[t], end[t], dense_check_block, piece,
                              [&] { return watch.poll(); });
      });
    }
    if (!watch.stop()) return false;
    if (!watch.interrupted()) return true;
    if (!interrupt_watch::check_signals()) return false;
    if (std::equal(next.begin(), next.end(), end.begin())) return true;
  }
}

// Checks every array of the non-empty `list` and adds its bytes to `in`,
// kept alive by `held`; gives the joined array's shape and dtype (borrowed
// from an array `held` keeps).
inline bool take_dense_arrays(PyObject* list, chunked_inputs<char>& in, held_references& held,
                              owned& shape, PyObject*& dtype) {
  {
    owned head(Py_NewRef(PyList_GET_ITEM(list, 0)));
    owned itemsize(PyObject_GetAttrString(head.get(), "itemsize"));
    uint32_t width;
    if (!itemsize || !to_uint32(itemsize.get(), width)) return false;
  }
  // The attribute lookup may have run code that changed the list.
  const Py_ssize_t num_arrays = PyList_GET_SIZE(list);
  if (num_arrays == 0) return null_array();
  if (!in.reserve(size_t(num_arrays)) || !held.reserve(size_t(num_arrays))) return false;
  PyArrayObject* first = nullptr;
  PyArrayObject* last = nullptr;
  uint64_t total_rows = 0;
  for (Py_ssize_t k = 0; k < num_arrays; ++k) {
    PyObject* obj = PyList_GET_ITEM(list, k);
    if (!PyArray_Check(obj)) return cannot_convert(obj, PyArray_Type);
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
    if (!first) first = a;
    if (!check_dense_element(a, first, k)) return false;
    held.keep(Py_NewRef(obj));
    in.add(PyArray_BYTES(a), uint64_t(PyArray_NBYTES(a)), dense_chunk);
    total_rows += uint64_t(PyArray_DIM(a, 0));
    last = a;
  }
  shape = PyArray_NDIM(last) == 1
              ? Py_BuildValue("(K)", (unsigned long long)total_rows)
              : Py_BuildValue("(Kn)", (unsigned long long)total_rows,
                              Py_ssize_t(PyArray_DIM(last, 1)));
  dtype = reinterpret_cast<PyObject*>(PyArray_DESCR(last));
  return bool(shape);
}

// Copies every input to its place in `out`: serially in pieces of 32 MiB with
// the signal check after each, or over the chunks in parallel.
inline bool copy_dense(const chunked_inputs<char>& in, char* out, uint32_t num_threads) {
  if (num_threads <= 1) {
    for (size_t k = 0; k < in.source.size(); ++k) {
      for (uint64_t done = 0; done < in.count[k];) {
        const uint64_t n = std::min(in.count[k] - done, dense_serial_piece);
        std::memcpy(out + in.offset[k] + done, in.source[k] + done, n);
        if (PyErr_CheckSignals() < 0) return false;
        done += n;
      }
    }
    return true;
  }
  return in.chunks == 0 || copy_dense_parallel(in, out, num_threads);
}

// ---------------------------------------------------------------------------
// Row pointers of vertically stacked CSR matrices: 0, then entries 1 ... of
// each input shifted by the stored entries of the inputs above it. Totals are
// kept in 64 bits and must stay within the index type, so no offset wraps.

template <typename Index> struct indptr_names;
template <> struct indptr_names<int32_t> {
  static constexpr const char* dtype = "int32";
  static constexpr const char* unsigned_name = "unsigned int";
  static constexpr const char* signed_name = "int";
  static constexpr int typenum = NPY_INT32;
};
template <> struct indptr_names<int64_t> {
  static constexpr const char* dtype = "int64";
  static constexpr const char* unsigned_name = "unsigned PY_LONG_LONG";
  static constexpr const char* signed_name = "long long";
  static constexpr int typenum = NPY_INT64;
};

template <typename Index> constexpr uint64_t indptr_chunk = 64 / sizeof(Index);

template <typename Index>
void fill_indptr_run(const chunked_inputs<Index>& in, const std::vector<Index>& nnz_offset,
                     Index* out, uint64_t lo, uint64_t hi) {
  using U = std::make_unsigned_t<Index>;
  walk_chunks(
      in, indptr_chunk<Index>, lo, hi, UINT64_MAX,
      [&](size_t k, uint64_t first, uint64_t n) {
        const Index* src = in.source[k] + first;
        Index* dst = out + 1 + in.offset[k] + first;
        if (k == 0) {
          std::memcpy(dst, src, n * sizeof(Index));
          return;
        }
        const U shift = U(nnz_offset[k]);
        for (uint64_t j = 0; j < n; ++j) dst[j] = Index(U(src[j]) + shift);
      },
      [] { return false; });
}

// Checks every index array of the non-empty `list` and adds entries 1 ... of
// each to `in`, kept alive by `held`, with the stored entries above it in
// nnz_offset.
template <typename Index>
bool take_indptrs(PyObject* list, chunked_inputs<Index>& in, std::vector<Index>& nnz_offset,
                  held_references& held) {
  using names = indptr_names<Index>;
  const Py_ssize_t num_arrays = PyList_GET_SIZE(list);
  try {
    nnz_offset.reserve(size_t(num_arrays));
  } catch (const std::bad_alloc&) {
    memory_error("the indptr offsets");
    return false;
  }
  if (!in.reserve(size_t(num_arrays)) || !held.reserve(size_t(num_arrays))) return false;
  int64_t total_nnz = 0;
  for (Py_ssize_t k = 0; k < num_arrays; ++k) {
    PyObject* obj = PyList_GET_ITEM(list, k);
    if (!PyArray_Check(obj)) return cannot_convert(obj, PyArray_Type);
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
    char what[32];
    std::snprintf(what, sizeof what, "arrays[%zd]", k);
    if (!check_raw_1d<Index, element_rule::ints>(a, what, names::dtype)) return false;
    const uint64_t len = uint64_t(PyArray_DIM(a, 0));
    if (len == 0) {
      // numpy's own IndexError for the missing last entry.
      Py_XDECREF(PySequence_GetItem(obj, -1));
      return false;
    }
    const Index* data = reinterpret_cast<const Index*>(PyArray_DATA(a));
    held.keep(Py_NewRef(obj));
    nnz_offset.push_back(Index(total_nnz));
    in.add(data + 1, len - 1, indptr_chunk<Index>);
    // Read once: the checks below must judge the value that is added.
    const Index last = data[len - 1];
    int64_t sum;
    const bool wrapped = __builtin_add_overflow(total_nnz, int64_t(last), &sum);
    if (wrapped ? last < 0 : sum < 0) {
      PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s",
                   names::unsigned_name);
      return false;
    }
    if (wrapped || sum > int64_t(std::numeric_limits<Index>::max())) {
      PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", names::signed_name);
      return false;
    }
    total_nnz = sum;
  }
  return true;
}

// Writes the joined row pointers, in.total + 1 of them, to `out`.
template <typename Index>
void fill_indptrs(const chunked_inputs<Index>& in, const std::vector<Index>& nnz_offset, Index* out,
                  uint32_t num_threads) {
  out[0] = 0;
  if (num_threads <= 1) {
    fill_indptr_run(in, nnz_offset, out, 0, in.chunks);
    return;
  }
  const uint64_t T = std::min<uint64_t>(num_threads, in.chunks);
  if (T == 0) return;
  nogil unlocked;
  run_shares(uint32_t(T), [&](uint32_t t) {
    fill_indptr_run(in, nnz_offset, out, run_start(in.chunks, T, t), run_start(in.chunks, T, t + 1));
  });
}

}  // namespace
}  // namespace sorvel::kernelkit
