// The plan of one hdf5 read: the caller's arguments, checked against each
// other and against the file, the large fixed arrays' buffers acquired and
// every string dataset's scratch sized, all with the lock held and before any
// byte is read. The plan arrays are copied first: another thread may write
// the caller's while the call runs, and what the threads read must be what
// was checked.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/raw_bytes.hpp"
#include "hdf5/heap.hpp"
#include "hdf5/pread.hpp"

namespace sorvel::hdf5 {
namespace {

constexpr uint64_t largest_file_offset = uint64_t(std::numeric_limits<int64_t>::max());
// String datasets of fewer strings are read whole by one thread; larger ones
// are split among the threads by reference.
constexpr uint64_t large_string_dataset = 10000;

// True if [offset, offset + size) lies within the offsets pread can take.
inline bool readable_range(uint64_t offset, uint64_t size) {
  return offset <= largest_file_offset && size <= largest_file_offset - offset;
}

// The large fixed arrays' buffers, acquired writable and C-contiguous and held
// for the whole call, which keeps their memory alive while the lock is released.
class held_buffers {
 public:
  held_buffers() = default;
  held_buffers(const held_buffers&) = delete;
  held_buffers& operator=(const held_buffers&) = delete;
  ~held_buffers() {
    for (Py_buffer& v : views_) PyBuffer_Release(&v);
  }
  bool reserve(size_t n) {
    if (!scratch_fits(n, sizeof(Py_buffer))) return false;
    return allocated([&] { views_.reserve(n); });
  }
  bool add(PyObject* obj) {
    Py_buffer v;
    if (PyObject_GetBuffer(obj, &v, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return false;
    views_.push_back(v);  // reserved: cannot throw
    return true;
  }
  uint8_t* data(size_t i) const { return static_cast<uint8_t*>(views_[i].buf); }
  uint64_t size(size_t i) const { return uint64_t(views_[i].len); }

 private:
  std::vector<Py_buffer> views_;
};

// The large fixed arrays are read in blocks of this many bytes that end on
// its multiples in memory, so each huge page of a destination is faulted in
// (zeroed) and filled by one thread.
constexpr uint64_t piece_bytes = uint64_t(2) << 20;

// The caller's plan arrays as bound: read once, by copy_tables; after that
// only the memory they cover is consulted.
struct plan_arrays {
  array<uint64_t> large_fixed_file_offsets, chunk_file_offsets, chunk_byte_sizes,
      chunk_destinations, chunk_thread_boundaries, vlen_file_offsets, vlen_num_strings;
};

// Everything one call plans and reads.
struct plan {
  int32_t fd;
  PyObject* large_fixed_arrays;
  plan_arrays given;
  uint32_t length_size, offset_size, num_threads;
  uint64_t base_address = 0;

  // The call's copies of the plan arrays, which every check and read uses.
  std::vector<uint64_t> large_fixed_file_offsets, chunk_file_offsets, chunk_byte_sizes,
      chunk_destinations, chunk_thread_boundaries, vlen_file_offsets, vlen_num_strings;

  heap_layout layout;
  held_buffers large_fixed;
  blocks pieces;  // of the large fixed arrays, in bytes
  std::vector<vlen_dataset> vlen;
  std::vector<uint32_t> small_vlen_indices, large_vlen_indices;
  bool has_strings = false;
};

// What fstat tells of the call's descriptor, asked once.
struct file_facts {
  int error = 0;  // errno of a failed fstat
  bool regular = false;
  uint64_t size = 0;

  // Whether [offset, offset + n) can be read: always, but for a regular file
  // only within its size.
  bool holds(uint64_t offset, uint64_t n) const {
    return !regular || n == 0 || (offset <= size && n <= size - offset);
  }
};

file_facts examine(int fd) {
  file_facts f;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    f.error = errno;
    return f;
  }
  f.regular = S_ISREG(st.st_mode);
  f.size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
  return f;
}

// A planned range past the end of a regular file meets the end of file when
// it is read; found here, before any byte lands in the caller's memory.
bool fixed_ranges_within(const plan& p, const file_facts& file) {
  if (!file.regular) return true;
  bool ok = true;
  for (size_t i = 0; i < p.large_fixed_file_offsets.size(); ++i)
    ok &= file.holds(p.large_fixed_file_offsets[i], p.large_fixed.size(i));
  for (uint64_t j = p.chunk_thread_boundaries[0]; j < p.chunk_thread_boundaries[p.num_threads]; ++j)
    ok &= file.holds(p.chunk_file_offsets[j], p.chunk_byte_sizes[j]);
  if (!ok) PyErr_SetString(PyExc_EOFError, "pread() reached unexpected EOF");
  return ok;
}

bool check_sizes(const plan& p) {
  if (p.num_threads == 0) return value_error("num_threads must be at least 1");
  if (p.offset_size < 1 || p.offset_size > 8) return value_error("offset_size must lie in [1, 8]");
  if (p.length_size < 1 || p.length_size > 8) return value_error("length_size must lie in [1, 8]");
  return true;
}

// The caller's plan arrays: no destination may share memory with one of them,
// as the reads would rewrite the plan the caller gave (bind() has kept them
// apart from each other).
constexpr int num_plan_arrays = 7;
constexpr const char* plan_array_names[num_plan_arrays] = {
    "large_fixed_file_offsets", "chunk_file_offsets", "chunk_byte_sizes", "chunk_destinations",
    "chunk_thread_boundaries", "vlen_file_offsets", "vlen_num_strings"};

std::array<byte_range, num_plan_arrays> plan_memory(const plan& p) {
  const plan_arrays& g = p.given;
  return {memory_of(g.large_fixed_file_offsets), memory_of(g.chunk_file_offsets),
          memory_of(g.chunk_byte_sizes), memory_of(g.chunk_destinations),
          memory_of(g.chunk_thread_boundaries), memory_of(g.vlen_file_offsets),
          memory_of(g.vlen_num_strings)};
}

// The plan arrays into the call's copies, each read once. May throw bad_alloc.
void copy_tables(plan& p) {
  auto copy = [](const array<uint64_t>& from, std::vector<uint64_t>& to) {
    to.assign(from.data(), from.data() + from.size());
  };
  const plan_arrays& g = p.given;
  copy(g.large_fixed_file_offsets, p.large_fixed_file_offsets);
  copy(g.chunk_file_offsets, p.chunk_file_offsets);
  copy(g.chunk_byte_sizes, p.chunk_byte_sizes);
  copy(g.chunk_destinations, p.chunk_destinations);
  copy(g.chunk_thread_boundaries, p.chunk_thread_boundaries);
  copy(g.vlen_file_offsets, p.vlen_file_offsets);
  copy(g.vlen_num_strings, p.vlen_num_strings);
}

// The plan arrays' address ranges [lo, hi), for testing many ranges against
// them; an empty array has lo > hi and meets no range. Most ranges miss the
// hull of all seven, which one test shows.
struct plan_bounds {
  uint64_t lo[num_plan_arrays], hi[num_plan_arrays];
  uint64_t hull_lo = UINT64_MAX, hull_hi = 0;

  explicit plan_bounds(const plan& p) {
    const std::array<byte_range, num_plan_arrays> r = plan_memory(p);
    for (int k = 0; k < num_plan_arrays; ++k) {
      lo[k] = r[k].size ? uintptr_t(r[k].begin) : UINT64_MAX;
      hi[k] = r[k].size ? lo[k] + r[k].size : 0;
      hull_lo = std::min(hull_lo, lo[k]);
      hull_hi = std::max(hull_hi, hi[k]);
    }
  }
  // The first plan array that [begin, end), not wrapping, meets, or -1.
  int first_met(uint64_t begin, uint64_t end) const {
    if (begin >= hull_hi || hull_lo >= end) return -1;
    for (int k = 0; k < num_plan_arrays; ++k)
      if (begin < hi[k] && lo[k] < end) return k;
    return -1;
  }
};

failed overlap_in_memory(const std::string& a, const std::string& b) {
  PyErr_Format(PyExc_ValueError, "%s and %s overlap in memory", a.c_str(), b.c_str());
  return {};
}

// A chunk read over a plan array would rewrite the caller's plan, so every
// chunk is tested against them in the pass that checks its range; the first
// one found is named once the pass found no other fault.
bool check_chunks(const plan& p) {
  const size_t num_chunks = p.chunk_file_offsets.size();
  if (p.chunk_byte_sizes.size() != num_chunks || p.chunk_destinations.size() != num_chunks)
    return value_error("chunk_byte_sizes and chunk_destinations must have the length of chunk_file_offsets");
  const std::vector<uint64_t>& b = p.chunk_thread_boundaries;
  if (b.size() != uint64_t(p.num_threads) + 1)
    return value_error("chunk_thread_boundaries must hold num_threads + 1 entries");
  for (size_t t = 0; t < p.num_threads; ++t)
    if (b[t + 1] < b[t]) return value_error("chunk_thread_boundaries must not decrease");
  if (b[p.num_threads] > num_chunks)
    return value_error("chunk_thread_boundaries[-1] lies outside the chunk arrays");
  const plan_bounds bounds(p);
  uint64_t over_chunk = UINT64_MAX;
  int over_array = -1;
  for (uint64_t j = b[0]; j < b[p.num_threads]; ++j) {
    const uint64_t size = p.chunk_byte_sizes[j], address = p.chunk_destinations[j];
    if (size == 0) continue;
    uint64_t end;
    if (address == 0 || __builtin_add_overflow(address, size, &end))
      return value_error("chunk_destinations holds a null or wrapping address range");
    if (!readable_range(p.chunk_file_offsets[j], size))
      return value_error("chunk_file_offsets holds a range past the largest file offset");
    if (over_array < 0) {
      over_array = bounds.first_met(address, end);
      over_chunk = j;
    }
  }
  if (over_array < 0) return true;
  return overlap_in_memory("chunk_destinations[" + std::to_string(over_chunk) + "]",
                           plan_array_names[over_array]);
}

// No array of the list may share memory with another one or with a plan
// array. Sorted by start, each range need only be compared with the
// furthest-reaching one before it.
bool fixed_arrays_apart(const plan& p) {
  struct range {
    const char* begin;
    uint64_t size;
    int64_t who;  // a position in large_fixed_arrays, or -1 - the plan array's number
  };
  const size_t n = p.large_fixed_file_offsets.size();
  std::vector<range> ranges;
  ranges.reserve(n + num_plan_arrays);
  for (size_t i = 0; i < n; ++i)
    if (p.large_fixed.size(i))
      ranges.push_back({reinterpret_cast<const char*>(p.large_fixed.data(i)), p.large_fixed.size(i),
                        int64_t(i)});
  const std::array<byte_range, num_plan_arrays> plan_ranges = plan_memory(p);
  for (int k = 0; k < num_plan_arrays; ++k)
    if (plan_ranges[k].size) ranges.push_back({plan_ranges[k].begin, plan_ranges[k].size, -1 - k});
  std::sort(ranges.begin(), ranges.end(),
            [](const range& a, const range& b) { return a.begin < b.begin; });
  auto name = [&](int64_t who) {
    return who >= 0 ? "large_fixed_arrays[" + std::to_string(who) + "]"
                    : std::string(plan_array_names[-1 - who]);
  };
  for (size_t k = 1, reach = 0; k < ranges.size(); ++k) {
    const range& far = ranges[reach];
    if (ranges[k].begin < far.begin + far.size && (far.who >= 0 || ranges[k].who >= 0)) {
      // The list's entry first (the earlier one of two), then the other.
      int64_t a = far.who, b = ranges[k].who;
      if (a < 0 || (b >= 0 && b < a)) std::swap(a, b);
      return overlap_in_memory(name(a), name(b));
    }
    if (ranges[k].begin + ranges[k].size > far.begin + far.size) reach = k;
  }
  return true;
}

bool plan_large_fixed(plan& p) {
  const size_t n = p.large_fixed_file_offsets.size();
  if (n == 0) return true;
  if (p.large_fixed_arrays == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return false;
  }
  if (size_t(PyList_GET_SIZE(p.large_fixed_arrays)) < n)
    return too_short("large_fixed_arrays", "large_fixed_file_offsets");
  if (!p.large_fixed.reserve(n)) return false;
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(p.large_fixed_arrays, Py_ssize_t(i));
    if (item == Py_None) {
      Py_XDECREF(PyObject_GetAttrString(item, "nbytes"));  // the interpreter's AttributeError
      return false;
    }
    if (!PyArray_Check(item)) return cannot_convert(item, PyArray_Type);
    if (!holds_no_references(reinterpret_cast<PyArrayObject*>(item), "large_fixed_arrays",
                             Py_ssize_t(i), "read_all_datasets writes raw bytes"))
      return false;
    if (!p.large_fixed.add(item)) return false;
    if (!readable_range(p.large_fixed_file_offsets[i], p.large_fixed.size(i)))
      return value_error("large_fixed_file_offsets holds a range past the largest file offset");
  }
  if (!fixed_arrays_apart(p)) return false;
  p.pieces.reserve(n);  // n + 1 entries, as the list's buffers above
  for (size_t i = 0; i < n; ++i)
    p.pieces.add(p.large_fixed.size(i), piece_bytes, uintptr_t(p.large_fixed.data(i)) % piece_bytes);
  return true;
}

// The scratch of a string dataset follows its count of references, so a
// reference array that cannot lie within a regular file is refused before it
// is sized, with the end of file its read would meet.
bool plan_strings(plan& p, const file_facts& file) {
  const size_t num = p.vlen_file_offsets.size();
  if (!holds(p.given.vlen_num_strings, num, "vlen_num_strings", "vlen_file_offsets")) return false;
  for (size_t i = 0; i < num; ++i) {
    const uint64_t n = p.vlen_num_strings[i];
    if (n > UINT32_MAX) return value_error("vlen_num_strings holds more than 2**32 - 1 strings");
    const uint64_t offset = p.vlen_file_offsets[i], size = n * p.layout.ref_size;
    if (!readable_range(offset, size))
      return value_error("vlen_file_offsets holds a range past the largest file offset");
    if (!file.holds(offset, size)) {
      PyErr_SetString(PyExc_EOFError, "pread() reached unexpected EOF");
      return false;
    }
  }
  p.vlen.resize(num);
  for (size_t i = 0; i < num; ++i) {
    vlen_dataset& d = p.vlen[i];
    d.n = p.vlen_num_strings[i];
    d.file_offset = p.vlen_file_offsets[i];
    if (d.n == 0) continue;
    if (!d.raw.allocate(d.n * p.layout.ref_size) || !d.addresses.allocate(d.n) ||
        !d.object_indices.allocate(d.n) || !d.order.allocate(d.n))
      return false;
    (d.n < large_string_dataset ? p.small_vlen_indices : p.large_vlen_indices).push_back(uint32_t(i));
    p.has_strings = true;
  }
  return true;
}

// Checks the bound arguments and builds the plan of every read. False with
// the exception set.
inline bool make_plan(plan& p, const file_facts& file) {
  try {
    if (!check_sizes(p)) return false;
    copy_tables(p);
    if (!check_chunks(p)) return false;
    p.layout = make_layout(p.offset_size, p.length_size);
    return plan_large_fixed(p) && plan_strings(p, file);
  } catch (const std::bad_alloc&) {
    memory_error("the read plan");
    return false;
  }
}

}  // namespace
}  // namespace sorvel::hdf5
