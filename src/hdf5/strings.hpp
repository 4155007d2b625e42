// The reads of variable-length string datasets, lock released around each
// region: the reference arrays (decoded by the thread that read them), the
// collections' headers, then every collection read, parsed and mapped, and
// last the strings copied into packed offset and byte arrays. heap.hpp holds
// the global heap's structures and the per-collection steps.
//
// The references are read before anything lands in the caller's memory, so
// that a file whose strings are refused leaves the caller's arrays as they
// were.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/buffers.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "hdf5/heap.hpp"
#include "hdf5/plan.hpp"
#include "hdf5/pread.hpp"
#include "hdf5/region.hpp"

namespace sorvel::hdf5 {
namespace {

// Blocks of the string datasets for a region, `items(d)` items of dataset d
// each, about eight per thread and none of fewer than `least` items. With the
// lock held.
template <typename Items> void plan_blocks(const plan& p, blocks& b, uint64_t least, Items&& items) {
  b.reserve(p.vlen.size());
  for (const vlen_dataset& d : p.vlen) {
    const uint64_t n = items(d);
    b.add(n, block_items(n, p.num_threads, least));
  }
}

// The large reference arrays in blocks of about 1 MiB, then the small ones
// whole, one block each. With the lock held.
void plan_reference_blocks(const plan& p, blocks& b) {
  b.reserve(p.large_vlen_indices.size() + 1);
  for (const uint32_t i : p.large_vlen_indices) {
    const uint64_t n = p.vlen[i].n;
    b.add(n, block_items(n, p.num_threads, (uint64_t(1) << 20) / p.layout.ref_size));
  }
  b.add(p.small_vlen_indices.size(), 1);
}

void reference_region(plan& p, const read_context& c, blocks& b) {
  const uint32_t T = p.num_threads;
  const uint32_t r = p.layout.ref_size;
  const size_t num_large = p.large_vlen_indices.size();
  uint64_t work = 0;
  for (const vlen_dataset& d : p.vlen) work += d.n * r;
  run_region(T, work, bytes_per_thread, [&](uint32_t) {
    blocks::block k;
    while (!c.stopped() && b.claim(k)) {
      if (k.part < num_large) {
        vlen_dataset& d = p.vlen[p.large_vlen_indices[k.part]];
        pread_all(c, d.raw.data() + k.lo * r, (k.hi - k.lo) * r, d.file_offset + k.lo * r);
        if (c.stopped()) return;
        decode_references(d, p.layout, k.lo, k.hi);
      } else {
        vlen_dataset& d = p.vlen[p.small_vlen_indices[k.lo]];
        pread_all(c, d.raw.data(), d.n * r, d.file_offset);
        if (c.stopped()) return;
        decode_references(d, p.layout, 0, d.n);
      }
    }
  });
}

// Fills a dataset's order, collections and bounds from its addresses;
// `run_starts` and `runs` are scratch kept across datasets.
inline void order_by_collection(vlen_dataset& d, std::vector<uint64_t>& run_starts,
                                std::vector<uint32_t>& runs) {
  const uint64_t n = d.n;
  const uint64_t* a = d.addresses.data();
  run_starts.clear();
  run_starts.push_back(0);
  for (uint64_t k = 1; k < n; ++k)
    if (a[k] != a[k - 1]) run_starts.push_back(k);
  const uint64_t num_runs = run_starts.size();
  run_starts.push_back(n);
  runs.resize(num_runs);
  std::iota(runs.begin(), runs.end(), uint32_t{0});
  // Runs of one address keep their file order (a stable sort).
  std::stable_sort(runs.begin(), runs.end(), [&](uint32_t x, uint32_t y) {
    return a[run_starts[x]] < a[run_starts[y]];
  });
  uint32_t* order = d.order.data();
  uint64_t k = 0;
  for (const uint32_t r : runs) {
    const uint64_t address = a[run_starts[r]];
    if (k == 0 || address != a[order[k - 1]]) {
      d.collections.push_back(address);
      d.bounds.push_back(k);
    }
    for (uint64_t s = run_starts[r]; s < run_starts[r + 1]; ++s) order[k++] = uint32_t(s);
  }
  d.bounds.push_back(n);
}

// Groups each dataset's strings by collection address: `order` lists the
// strings collection by collection, in ascending address order (the file's
// addresses moved by base_address; 0 stays "no data"). Strings written in one
// go fill one collection after another, so the addresses come in a few long
// runs: the runs are sorted, not the strings.
bool group_strings(plan& p) {
  uint64_t stamp = 1;
  std::vector<uint64_t> run_starts;
  std::vector<uint32_t> runs;
  for (vlen_dataset& d : p.vlen) {
    if (d.n == 0) continue;
    order_by_collection(d, run_starts, runs);
    for (uint64_t& address : d.collections) {
      if (address == 0) continue;
      if (__builtin_add_overflow(address, p.base_address, &address))
        return value_error("base_address moves a global heap address past 2**64 - 1");
    }
    d.addresses.release();
    const uint64_t c = d.num_collections();
    d.heads.resize(c);
    d.sizes.assign(c, 0);
    d.starts.resize(c);
    d.first_stamp = stamp;
    stamp += c;
  }
  return true;
}

// Reads the start of every collection's header: signature, version and size.
// A header that would lie past the end of the file is an end of file.
void size_region(plan& p, const read_context& c, uint64_t file_size, blocks& b) {
  const uint32_t T = p.num_threads;
  const uint64_t head = 8 + p.layout.length_size;
  uint64_t work = 0;
  for (const vlen_dataset& d : p.vlen) work += d.num_collections();
  run_region(T, work, headers_per_thread, [&](uint32_t) {
    blocks::block k;
    while (!c.stopped() && b.claim(k)) {
      vlen_dataset& d = p.vlen[k.part];
      for (uint64_t j = k.lo; j < k.hi; ++j) {
        const uint64_t address = d.collections[j];
        if (address == 0) continue;
        if (address > file_size || file_size - address < head) c.fail(end_of_file);
        else pread_all(c, d.heads[j].bytes, head, address);
        if (c.stopped()) return;
      }
    }
  });
}

// The size a collection's header gives, after its signature and version
// are checked. False with the exception set.
inline bool collection_size(const uint8_t* h, uint64_t address, const heap_layout& L,
                            uint64_t& size) {
  if (std::memcmp(h, "GCOL", 4) != 0) {
    PyErr_Format(PyExc_ValueError,
                 "no global heap collection at file offset %llu (wrong signature)",
                 (unsigned long long)address);
    return false;
  }
  if (h[4] != 1) {
    PyErr_Format(PyExc_ValueError,
                 "global heap collection at file offset %llu has version %u, not 1",
                 (unsigned long long)address, unsigned(h[4]));
    return false;
  }
  size = load_le(h + 8, L.length_size);
  if (size < L.header_size) {
    PyErr_Format(PyExc_ValueError,
                 "global heap collection at file offset %llu is smaller than its header",
                 (unsigned long long)address);
    return false;
  }
  return true;
}

// Checks each collection's header and lays the dataset's collections out back
// to back. A collection must carry the signature and version 1, hold at
// least its header, lie within the file and end before the next one begins.
bool lay_out_collections(plan& p, uint64_t file_size, bool& past_end) {
  for (vlen_dataset& d : p.vlen) {
    uint64_t total = 0;
    uint64_t previous = 0, previous_end = 0;  // the last collection laid out
    for (uint64_t j = 0; j < d.num_collections(); ++j) {
      const uint64_t address = d.collections[j];
      if (address == 0) {
        d.starts[j] = total;
        continue;
      }
      uint64_t size;
      if (!collection_size(d.heads[j].bytes, address, p.layout, size)) return false;
      if (size > file_size - address) {
        past_end = true;
        return false;
      }
      // Collections never share bytes; overlapping ones would make the
      // dataset's buffer a multiple of the file.
      if (previous != 0 && address < previous_end) {
        PyErr_Format(PyExc_ValueError,
                     "global heap collections at file offsets %llu and %llu overlap",
                     (unsigned long long)previous, (unsigned long long)address);
        return false;
      }
      previous = address;
      previous_end = address + size;
      d.sizes[j] = size;
      d.starts[j] = total;
      if (__builtin_add_overflow(total, size, &total)) {
        memory_error("the strings' bytes (their sizes overflow)");
        return false;
      }
    }
    if (d.n == 0) continue;
    if (!d.buffer.allocate(total) || !d.string_offsets.allocate(d.n)) return false;
  }
  return true;
}

// Reads every collection into its dataset's buffer, parses it into the
// share's lookup row and maps its strings at once. A row is made by the share
// that first needs one and freed when the share ends; it needs no clearing,
// since entries carry their collection (so any collection may be parsed into
// any row).
void parse_region(plan& p, const read_context& c, region_error& errors, blocks& b) {
  const uint32_t T = p.num_threads;
  const heap_layout& L = p.layout;
  uint64_t work = 0;
  for (const vlen_dataset& d : p.vlen) work += d.buffer.size();
  run_region(T, work, bytes_per_thread, [&](uint32_t) {
    struct row_memory {
      lookup_entry* entries = nullptr;
      ~row_memory() { std::free(entries); }
    } row;
    blocks::block k;
    while (!c.stopped() && b.claim(k)) {
      vlen_dataset& d = p.vlen[k.part];
      for (uint64_t j = k.lo; j < k.hi; ++j) {
        if (d.sizes[j] != 0) {
          if (!row.entries) {
            row.entries = static_cast<lookup_entry*>(std::calloc(L.stride, sizeof(lookup_entry)));
            if (!row.entries) {
              errors.no_memory();
              return;
            }
          }
          pread_all(c, d.buffer.data() + d.starts[j], d.sizes[j], d.collections[j]);
          if (c.stopped()) return;
          parse_collection(d, j, L, row.entries);
        }
        map_collection(d, j, L, d.sizes[j] != 0 ? row.entries : nullptr);
      }
    }
  });
}

// Copies every string into its dataset's bytes array. Each source range lies
// within the dataset's collection buffer (the parse bounds every object by
// its collection) and each destination range within the bytes array (sized
// from the final offsets). The offsets are read back from the output array,
// which is the caller's once the call returns: each is read once and a range
// that would leave either array is skipped.
void copy_region(plan& p, blocks& b) {
  const uint32_t T = p.num_threads;
  uint64_t work = 0;
  for (const vlen_dataset& d : p.vlen) work += d.out_size;
  run_region(T, work, bytes_per_thread, [&](uint32_t) {
    blocks::block k;
    while (b.claim(k)) {
      const vlen_dataset& d = p.vlen[k.part];
      const int64_t* off = d.out_offsets;
      const uint64_t* from = d.string_offsets.data();
      const uint8_t* source = d.buffer.data();
      uint8_t* out = d.out_data;
      const uint64_t source_size = d.buffer.size(), out_size = d.out_size;
      uint64_t start = uint64_t(off[k.lo]);
      for (uint64_t s = k.lo; s < k.hi; ++s) {
        const uint64_t end = uint64_t(off[s + 1]);
        if (start < end && end <= out_size && end - start <= source_size - from[s])
          std::memcpy(out + start, source + from[s], end - start);
        start = end;
      }
    }
  });
}
// The largest object index any reference names (above the largest valid
// one, none) sizes the lookup rows; the raw references are no longer needed.
inline void size_lookup_rows(plan& p) {
  uint32_t largest = 0;
  for (vlen_dataset& d : p.vlen) {
    d.raw.release();
    for (uint64_t k = 0; k < d.n; ++k) {
      const uint32_t x = d.object_indices[k];
      if (x <= largest_object_index && x > largest) largest = x;
    }
  }
  p.layout.stride = uint64_t(largest) + 1;
}

// Reads the collections' headers and lays the collections out. False with
// the exception set.
inline bool size_collections(plan& p, const read_context& c, interrupt_watch& w,
                             std::atomic<int32_t>& error, uint64_t file_size) {
  blocks size_blocks;
  plan_blocks(p, size_blocks, headers_per_thread, [](const vlen_dataset& d) { return d.num_collections(); });
  {
    nogil unlocked;
    size_region(p, c, file_size, size_blocks);
  }
  if (!read_check(w, error)) return false;
  bool past_end = false;
  if (!lay_out_collections(p, file_size, past_end)) {
    if (!past_end) return false;
    error.store(end_of_file);
    return read_check(w, error);
  }
  return true;
}

// One zeroed offsets array per dataset, into the output list; the parse
// writes each string's length at its index + 1.
inline bool make_offset_arrays(plan& p, PyObject* offsets_out) {
  for (size_t i = 0; i < p.vlen.size(); ++i) {
    vlen_dataset& d = p.vlen[i];
    npy_intp size = npy_intp(d.n + 1);
    PyObject* offsets = PyArray_ZEROS(1, &size, NPY_INT64, 0);
    if (!offsets) return false;
    PyList_SET_ITEM(offsets_out, Py_ssize_t(i), offsets);
    d.out_offsets = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(offsets)));
  }
  return true;
}

// Reads and parses every collection. False with the exception set.
inline bool parse_collections(plan& p, const read_context& c, interrupt_watch& w,
                              std::atomic<int32_t>& error) {
  region_error errors;
  blocks parse_blocks;
  plan_blocks(p, parse_blocks, 1, [](const vlen_dataset& d) { return d.num_collections(); });
  {
    nogil unlocked;
    parse_region(p, c, errors, parse_blocks);
  }
  if (!read_check(w, error)) return false;
  return !errors.take();
}

// Turns each dataset's lengths into offsets and makes its bytes array, into
// the output list. False with the exception set.
inline bool make_data_arrays(plan& p, PyObject* data_out) {
  for (size_t i = 0; i < p.vlen.size(); ++i) {
    vlen_dataset& d = p.vlen[i];
    int64_t* off = d.out_offsets;
    uint64_t total = 0;
    for (uint64_t k = 1; k <= d.n; ++k) {
      if (__builtin_add_overflow(total, uint64_t(off[k]), &total) || total > largest_file_offset) {
        memory_error("the strings' bytes (more than the file holds)");
        return false;
      }
      off[k] = int64_t(total);
    }
    if (!scratch_fits(total, 1)) return false;
    npy_intp size = npy_intp(total);
    PyObject* data = PyArray_EMPTY(1, &size, NPY_UINT8, 0);
    if (!data) return false;
    PyList_SET_ITEM(data_out, Py_ssize_t(i), data);
    d.out_data = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(data)));
    d.out_size = total;
  }
  return true;
}

// The string stages after the reference region; fills the two output lists.
// False with the exception set (read failures through the read check).
bool read_strings(plan& p, interrupt_watch& w, int fd, const file_facts& file, PyObject* offsets_out,
                  PyObject* data_out) {
  std::atomic<int32_t> error{0};
  const read_context c{fd, &error, &w};
  if (p.has_strings) {
    size_lookup_rows(p);
    if (!group_strings(p)) return false;
  }
  if (p.has_strings && file.error != 0) {
    error.store(file.error);
    return read_check(w, error);
  }
  if (!size_collections(p, c, w, error, file.size) || !make_offset_arrays(p, offsets_out) ||
      !parse_collections(p, c, w, error) || !make_data_arrays(p, data_out))
    return false;
  if (!p.vlen.empty()) {
    blocks copy_blocks;
    plan_blocks(p, copy_blocks, 4096, [](const vlen_dataset& d) { return d.n; });
    nogil unlocked;
    copy_region(p, copy_blocks);
  }
  return true;
}

}  // namespace
}  // namespace sorvel::hdf5
