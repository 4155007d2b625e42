// Variable-length strings through the global heap.
//
// A string dataset stores one reference per string (sequence length, the
// collection's address, the object's index); the bytes live as objects of
// global heap collections. Strings are grouped by collection so that each
// collection is one positioned read per dataset; a thread parses the
// collections of its share into a lookup row indexed by heap object index and
// maps the strings of each collection right after parsing it.
//
// The file is untrusted input: every position taken from it is bounded by the
// collection it lies in, and lookup entries carry the collection that wrote
// them, so a reference never picks up an object of another collection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/parallel.hpp"
#include "hdf5/pread.hpp"

namespace sorvel::hdf5 {
namespace {

// Heap object indices are 16-bit: a reference above this never matches.
constexpr uint32_t largest_object_index = 65535;

// The sizes one file's structures are laid out with.
struct heap_layout {
  uint32_t offset_size;  // 1 to 8
  uint32_t length_size;  // 1 to 8
  uint32_t ref_size;     // offset_size + 8
  uint32_t header_size;  // length_size + 8, padded to a multiple of 8 like every heap header
  uint64_t stride;       // entries of a lookup row: the largest valid object index + 1
};

inline heap_layout make_layout(uint32_t offset_size, uint32_t length_size) {
  return {offset_size, length_size, offset_size + 8, (length_size + 8 + 7) & ~7u, 1};
}

// The start of a collection's header: signature, version, reserved, size.
constexpr uint32_t collection_head_bytes = 16;
struct collection_head {
  uint8_t bytes[collection_head_bytes];
};

struct lookup_entry {
  uint64_t offset;  // of the object's data in the dataset's collection buffer
  uint64_t length;  // the string's length: the object size less one trailing NUL
  uint64_t stamp;   // the collection that wrote the entry; 0 never written
};

struct vlen_dataset {
  uint64_t n = 0;            // strings (references)
  uint64_t file_offset = 0;  // of the reference array
  scratch<uint8_t, pages::huge> raw;      // the reference array as read
  scratch<uint64_t, pages::huge> addresses;
  scratch<uint32_t, pages::huge> object_indices;
  scratch<uint32_t, pages::huge> order;   // string indices grouped by collection, ascending address
  std::vector<uint64_t> collections;  // distinct addresses, ascending, base address added; 0: none
  std::vector<uint64_t> bounds;       // where each collection's strings begin in `order`; last n
  std::vector<collection_head> heads;
  std::vector<uint64_t> sizes;        // of each collection, 0 for address 0
  std::vector<uint64_t> starts;       // of each collection in `buffer`
  uint64_t first_stamp = 0;           // stamp of collection j: first_stamp + j
  scratch<uint8_t, pages::huge> buffer;            // the collections, back to back
  scratch<uint64_t, pages::huge> string_offsets;   // of each string's bytes in `buffer`
  int64_t* out_offsets = nullptr;     // n + 1: lengths at [s + 1], then their running sums
  uint8_t* out_data = nullptr;
  uint64_t out_size = 0;              // of out_data, in bytes

  uint64_t num_collections() const { return collections.size(); }
};

// Decodes references [lo, hi) of a dataset just read.
inline void decode_references(vlen_dataset& d, const heap_layout& L, uint64_t lo, uint64_t hi) {
  const uint8_t* p = d.raw.data() + lo * L.ref_size;
  for (uint64_t k = lo; k < hi; ++k, p += L.ref_size) {
    d.addresses[k] = load_le(p + 4, L.offset_size);
    d.object_indices[k] = uint32_t(load_le(p + 4 + L.offset_size, 4));
  }
}

// Parses collection j, held at buffer[start, start + size), into `row`.
// Objects follow the header back to back; index 0 (free space) or an object
// whose data would run past the end ends the walk. `size` is at least one
// header, so every position below stays within [0, size].
inline void parse_collection(const vlen_dataset& d, uint64_t j, const heap_layout& L,
                             lookup_entry* row) {
  const uint64_t start = d.starts[j], size = d.sizes[j], stamp = d.first_stamp + j;
  const uint8_t* c = d.buffer.data() + start;
  const uint64_t h = L.header_size;
  uint64_t position = h;
  while (size - position >= h) {
    const uint32_t index = uint32_t(load_le(c + position, 2));
    const uint64_t object_size = load_le(c + position + 8, L.length_size);
    if (index == 0) break;
    const uint64_t data = position + h;
    if (object_size > size - data) break;
    if (index < L.stride) {
      const bool nul = object_size > 0 && c[data + object_size - 1] == 0;
      row[index] = {start + data, object_size - nul, stamp};
    }
    const uint64_t padded = (object_size + 7) & ~uint64_t(7);  // object_size < 2^63: no wrap
    if (padded > size - data) break;
    position = data + padded;
  }
}

// Gives each string of collection j its length and position; a reference to
// an index the collection does not hold (or a collection never parsed, at
// address 0) yields an empty string.
inline void map_collection(const vlen_dataset& d, uint64_t j, const heap_layout& L,
                           const lookup_entry* row) {
  const uint64_t stamp = d.first_stamp + j;
  for (uint64_t k = d.bounds[j]; k < d.bounds[j + 1]; ++k) {
    const uint32_t s = d.order[k];
    const uint32_t x = d.object_indices[s];
    uint64_t length = 0, offset = 0;
    if (row && x < L.stride && row[x].stamp == stamp) {
      length = row[x].length;
      offset = row[x].offset;
    }
    d.out_offsets[s + 1] = int64_t(length);
    d.string_offsets[s] = offset;
  }
}

}  // namespace
}  // namespace sorvel::hdf5
