// hdf5: the native back end of the package's HDF5 reader. The interpreter-side
// layer parses the file's metadata and plans where every byte range lands;
// one call of read_all_datasets then performs all planned reads with
// positioned reads from a team of threads, the interpreter lock released:
// whole contiguous datasets into numpy arrays, chunks to caller-computed
// addresses, and variable-length string datasets through the file's global
// heap into packed offset and byte arrays.
//
// Files are untrusted input (users open downloaded files): every offset,
// length and index from the file or the caller is bounded before it is used,
// and a corrupt file ends in an exception, never a crash or a hang.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/binding.hpp"
#include "core/buffers.hpp"
// Only add_function is used here; the header's other helpers stay unreferenced.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "core/generic.hpp"
#pragma GCC diagnostic pop
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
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

// The caller's descriptor, duplicated for the call: another thread closing
// (and reusing) the caller's number cannot redirect our reads. A descriptor
// that is not open stays -1, so every read fails as pread on it would.
class descriptor_copy {
 public:
  descriptor_copy() = default;
  descriptor_copy(const descriptor_copy&) = delete;
  descriptor_copy& operator=(const descriptor_copy&) = delete;
  ~descriptor_copy() {
    if (fd_ >= 0) close(fd_);
  }
  bool open(int32_t fd) {
    fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0 && errno != EBADF) {
      PyErr_SetFromErrno(PyExc_OSError);
      return false;
    }
    return true;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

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

// Runs share(t) for each of the T shares of a region on at most one thread
// per `unit` of its work. The split is that of T shares whatever the team
// (which bytes a share reads never changes; only the chunks are split by
// share, the rest of the work is claimed in blocks); a region with little to
// do just does not wake a whole team, whose start costs more than the work on
// a busy machine.
template <typename Share> void run_region(uint32_t T, uint64_t work, uint64_t unit, Share&& share) {
  const uint32_t team = uint32_t(std::clamp<uint64_t>(work / unit, 1, T));
  if (team == 1) {
    for (uint32_t t = 0; t < T; ++t) share(t);
    return;
  }
#pragma omp parallel num_threads(team_request(team))
  {
    const uint32_t size = uint32_t(omp_get_num_threads());
    for (uint32_t t = uint32_t(omp_get_thread_num()); t < T; t += size) share(t);
  }
}

// Each thread of a team costs a wake-up and a join, which on a busy machine
// take milliseconds: a region wakes one thread per this much of its work.
constexpr uint64_t bytes_per_thread = uint64_t(1) << 20;
constexpr uint64_t headers_per_thread = 1024;  // a header is one small read of ~1 us

// The large fixed arrays are read in blocks of this many bytes that end on
// its multiples in memory, so each huge page of a destination is faulted in
// (zeroed) and filled by one thread.
constexpr uint64_t piece_bytes = uint64_t(2) << 20;

// Everything one call plans and reads.
struct plan {
  int32_t fd;
  PyObject* large_fixed_arrays;
  array<uint64_t> large_fixed_file_offsets, chunk_file_offsets, chunk_byte_sizes,
      chunk_destinations, chunk_thread_boundaries, vlen_file_offsets, vlen_num_strings;
  uint32_t length_size, offset_size, num_threads;
  uint64_t base_address = 0;

  heap_layout layout;
  held_buffers large_fixed;
  blocks pieces;  // of the large fixed arrays, in bytes
  std::vector<vlen_dataset> vlen;
  std::vector<uint32_t> small_vlen_indices, large_vlen_indices;
  bool has_strings = false;
};

// ---------------------------------------------------------------------------
// The reading regions, without the lock. The reference arrays of the string
// datasets are read (and decoded by the thread that read them) before
// anything lands in the caller's memory, so that a file whose strings are
// refused leaves the caller's arrays as they were; the large fixed arrays
// (pieces claimed by all threads) and the chunks (the caller's ranges) are
// read last.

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

void fixed_region(plan& p, const read_context& c) {
  const uint32_t T = p.num_threads;
  uint64_t work = 0;
  for (size_t i = 0; i < p.large_fixed_file_offsets.size(); ++i) work += p.large_fixed.size(i);
  for (uint64_t j = p.chunk_thread_boundaries[0]; j < p.chunk_thread_boundaries[T]; ++j)
    work += p.chunk_byte_sizes[j];
  run_region(T, work, bytes_per_thread, [&](uint32_t t) {
    if (c.stopped()) return;
    blocks::block k;
    while (p.pieces.claim(k)) {
      pread_all(c, p.large_fixed.data(k.part) + k.lo, k.hi - k.lo, p.large_fixed_file_offsets[k.part] + k.lo);
      if (c.stopped()) return;
    }
    for (uint64_t j = p.chunk_thread_boundaries[t]; j < p.chunk_thread_boundaries[t + 1]; ++j) {
      pread_all(c, reinterpret_cast<uint8_t*>(uintptr_t(p.chunk_destinations[j])),
                p.chunk_byte_sizes[j], p.chunk_file_offsets[j]);
      if (c.stopped()) return;
    }
  });
}

// After a reading region, lock held: the interrupt first, then end of file,
// then the exact errno. On a failure the watch is torn down before the
// exception is set (a failing teardown step raises instead).
bool read_check(interrupt_watch& w, const std::atomic<int32_t>& error) {
  const bool interrupted = w.interrupted();
  const int32_t code = error.load(std::memory_order_acquire);
  if (!interrupted && code == 0) return true;
  if (!w.stop()) return false;
  if (interrupted) return interrupt_watch::raise_interrupt();
  if (code == end_of_file) {
    PyErr_SetString(PyExc_EOFError, "pread() reached unexpected EOF");
    return false;
  }
  PyObject* os = PyImport_ImportModule("os");
  PyObject* text = os ? PyObject_CallMethod(os, "strerror", "i", int(code)) : nullptr;
  PyObject* message = text ? PyUnicode_FromFormat("pread() failed: %U", text) : nullptr;
  if (message) PyErr_SetObject(PyExc_OSError, message);
  Py_XDECREF(message);
  Py_XDECREF(text);
  Py_XDECREF(os);
  return false;
}

// An exception other than a read failure, after arming: the watch is torn
// down with the exception set aside; a failing teardown step replaces it.
PyObject* abandon(interrupt_watch& w) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!w.stop()) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return nullptr;
  }
  PyErr_Restore(type, value, tb);
  return nullptr;
}

// ---------------------------------------------------------------------------
// String stages, after the references are read.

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
      const uint8_t* h = d.heads[j].bytes;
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
      const uint64_t size = load_le(h + 8, p.layout.length_size);
      if (size < p.layout.header_size) {
        PyErr_Format(PyExc_ValueError,
                     "global heap collection at file offset %llu is smaller than its header",
                     (unsigned long long)address);
        return false;
      }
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
        PyErr_NoMemory();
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
// from the final offsets).
void copy_region(plan& p, blocks& b) {
  const uint32_t T = p.num_threads;
  uint64_t work = 0;
  for (const vlen_dataset& d : p.vlen) work += uint64_t(d.out_offsets[d.n]);
  run_region(T, work, bytes_per_thread, [&](uint32_t) {
    blocks::block k;
    while (b.claim(k)) {
      const vlen_dataset& d = p.vlen[k.part];
      const int64_t* off = d.out_offsets;
      for (uint64_t s = k.lo; s < k.hi; ++s) {
        const uint64_t length = uint64_t(off[s + 1] - off[s]);
        if (length > 0) std::memcpy(d.out_data + off[s], d.buffer.data() + d.string_offsets[s], length);
      }
    }
  });
}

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

// The string stages after the reference region; fills the two output lists.
// False with the exception set (read failures through the read check).
bool read_strings(plan& p, interrupt_watch& w, int fd, const file_facts& file, PyObject* offsets_out,
                  PyObject* data_out) {
  std::atomic<int32_t> error{0};
  const read_context c{fd, &error, &w};
  if (p.has_strings) {
    uint32_t largest = 0;
    for (vlen_dataset& d : p.vlen) {
      d.raw.release();
      for (uint64_t k = 0; k < d.n; ++k) {
        const uint32_t x = d.object_indices[k];
        if (x <= largest_object_index && x > largest) largest = x;
      }
    }
    p.layout.stride = uint64_t(largest) + 1;
    if (!group_strings(p)) return false;
  }

  const uint64_t file_size = file.size;
  if (p.has_strings && file.error != 0) {
    error.store(file.error);
    return read_check(w, error);
  }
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

  for (size_t i = 0; i < p.vlen.size(); ++i) {
    vlen_dataset& d = p.vlen[i];
    npy_intp size = npy_intp(d.n + 1);
    PyObject* offsets = PyArray_ZEROS(1, &size, NPY_INT64, 0);
    if (!offsets) return false;
    PyList_SET_ITEM(offsets_out, Py_ssize_t(i), offsets);
    d.out_offsets = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(offsets)));
  }

  region_error errors;
  blocks parse_blocks;
  plan_blocks(p, parse_blocks, 1, [](const vlen_dataset& d) { return d.num_collections(); });
  {
    nogil unlocked;
    parse_region(p, c, errors, parse_blocks);
  }
  if (!read_check(w, error)) return false;
  if (errors.take()) return false;

  for (size_t i = 0; i < p.vlen.size(); ++i) {
    vlen_dataset& d = p.vlen[i];
    int64_t* off = d.out_offsets;
    uint64_t total = 0;
    for (uint64_t k = 1; k <= d.n; ++k) {
      if (__builtin_add_overflow(total, uint64_t(off[k]), &total) || total > largest_file_offset) {
        PyErr_NoMemory();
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
  }
  if (!p.vlen.empty()) {
    blocks copy_blocks;
    plan_blocks(p, copy_blocks, 4096, [](const vlen_dataset& d) { return d.n; });
    nogil unlocked;
    copy_region(p, copy_blocks);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Planning, with the lock held: arguments checked, buffers acquired and
// scratch sized before any socket exists or any byte is read.

bool check_sizes(const plan& p) {
  if (p.num_threads == 0) return value_error("num_threads must be at least 1");
  if (p.offset_size < 1 || p.offset_size > 8) return value_error("offset_size must lie in [1, 8]");
  if (p.length_size < 1 || p.length_size > 8) return value_error("length_size must lie in [1, 8]");
  return true;
}

bool check_chunks(const plan& p) {
  const size_t num_chunks = p.chunk_file_offsets.size();
  if (p.chunk_byte_sizes.size() != num_chunks || p.chunk_destinations.size() != num_chunks)
    return value_error("chunk_byte_sizes and chunk_destinations must have the length of chunk_file_offsets");
  const array<uint64_t>& b = p.chunk_thread_boundaries;
  if (b.size() != uint64_t(p.num_threads) + 1)
    return value_error("chunk_thread_boundaries must hold num_threads + 1 entries");
  for (size_t t = 0; t < p.num_threads; ++t)
    if (b[t + 1] < b[t]) return value_error("chunk_thread_boundaries must not decrease");
  if (b[p.num_threads] > num_chunks)
    return value_error("chunk_thread_boundaries[-1] lies outside the chunk arrays");
  for (uint64_t j = b[0]; j < b[p.num_threads]; ++j) {
    const uint64_t size = p.chunk_byte_sizes[j], address = p.chunk_destinations[j];
    if (size == 0) continue;
    uint64_t end;
    if (address == 0 || __builtin_add_overflow(address, size, &end))
      return value_error("chunk_destinations holds a null or wrapping address range");
    if (!readable_range(p.chunk_file_offsets[j], size))
      return value_error("chunk_file_offsets holds a range past the largest file offset");
  }
  return true;
}

// The threads write the large fixed arrays while others still read the plan,
// so no array of the list may share memory with another one or with a plan
// array (bind() has kept the plan arrays apart from each other). Sorted by
// start, each range need only be compared with the furthest-reaching one
// before it.
bool fixed_arrays_apart(const plan& p) {
  constexpr int num_plan = 7;
  const array<uint64_t>* plan_arrays[num_plan] = {
      &p.large_fixed_file_offsets, &p.chunk_file_offsets, &p.chunk_byte_sizes,
      &p.chunk_destinations, &p.chunk_thread_boundaries, &p.vlen_file_offsets,
      &p.vlen_num_strings};
  constexpr const char* plan_names[num_plan] = {
      "large_fixed_file_offsets", "chunk_file_offsets", "chunk_byte_sizes", "chunk_destinations",
      "chunk_thread_boundaries", "vlen_file_offsets", "vlen_num_strings"};
  struct range {
    const char* begin;
    uint64_t size;
    int64_t who;  // a position in large_fixed_arrays, or -1 - the plan array's number
  };
  const size_t n = p.large_fixed_file_offsets.size();
  std::vector<range> ranges;
  ranges.reserve(n + num_plan);
  for (size_t i = 0; i < n; ++i)
    if (p.large_fixed.size(i))
      ranges.push_back({reinterpret_cast<const char*>(p.large_fixed.data(i)), p.large_fixed.size(i),
                        int64_t(i)});
  for (int k = 0; k < num_plan; ++k) {
    const byte_range r = memory_of(*plan_arrays[k]);
    if (r.size) ranges.push_back({r.begin, r.size, -1 - k});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const range& a, const range& b) { return a.begin < b.begin; });
  auto name = [&](int64_t who) {
    return who >= 0 ? "large_fixed_arrays[" + std::to_string(who) + "]"
                    : std::string(plan_names[-1 - who]);
  };
  for (size_t k = 1, reach = 0; k < ranges.size(); ++k) {
    const range& far = ranges[reach];
    if (ranges[k].begin < far.begin + far.size && (far.who >= 0 || ranges[k].who >= 0)) {
      // The list's entry first (the earlier one of two), then the other.
      int64_t a = far.who, b = ranges[k].who;
      if (a < 0 || (b >= 0 && b < a)) std::swap(a, b);
      PyErr_Format(PyExc_ValueError, "%s and %s overlap in memory", name(a).c_str(),
                   name(b).c_str());
      return false;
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
  if (!holds(p.vlen_num_strings, num, "vlen_num_strings", "vlen_file_offsets")) return false;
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

// ---------------------------------------------------------------------------
// The interpreter-callable function.

constexpr auto read_all_datasets_sig = make_signature(
    "read_all_datasets", "fd", "large_fixed_arrays", "large_fixed_file_offsets",
    "chunk_file_offsets", "chunk_byte_sizes", "chunk_destinations", "chunk_thread_boundaries",
    "vlen_file_offsets", "vlen_num_strings", "length_size", "offset_size", "num_threads",
    "base_address");
// The same without the trailing optional base_address (default 0).
constexpr auto read_all_datasets_required_sig = make_signature(
    "read_all_datasets", "fd", "large_fixed_arrays", "large_fixed_file_offsets",
    "chunk_file_offsets", "chunk_byte_sizes", "chunk_destinations", "chunk_thread_boundaries",
    "vlen_file_offsets", "vlen_num_strings", "length_size", "offset_size", "num_threads");

// Checks the number of arguments, worded as the binder words it; a function
// whose last parameter may be left out takes "at least" 12 and "at most" 13.
// Sets `base_address` when that parameter is given. A keyword the binder
// refuses (not a text, unknown, repeated) is left for it to report, as it
// reports those before a missing argument.
bool count_arguments(size_t nargsf, PyObject* kwnames, bool& base_address) {
  constexpr size_t most = read_all_datasets_sig.size, least = read_all_datasets_required_sig.size;
  auto wrong = [](const char* bound, size_t expected, size_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 read_all_datasets_sig.name, bound, Py_ssize_t(expected), "s", Py_ssize_t(given));
    return false;
  };
  const size_t nargs = size_t(PyVectorcall_NARGS(nargsf));
  if (nargs > most) return wrong("at most", most, nargs);
  std::array<bool, most> given{};
  for (size_t i = 0; i < nargs; ++i) given[i] = true;
  bool refused = false;
  for (Py_ssize_t k = 0; kwnames && k < PyTuple_GET_SIZE(kwnames); ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const Py_ssize_t i = PyUnicode_Check(key) ? keyword_index(read_all_datasets_sig, key) : -1;
    if (i < 0 || given[size_t(i)]) refused = true;
    else given[size_t(i)] = true;
  }
  base_address = given[most - 1];
  if (refused) return true;
  for (size_t i = 0; i < least; ++i)
    if (!given[i]) return wrong("at least", least, i);
  return true;
}

PyObject* read_all_datasets(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  plan p;
  bool base_address;
  if (!count_arguments(nargsf, kwnames, base_address)) return nullptr;
  const bool bound =
      base_address
          ? bind(read_all_datasets_sig, args, nargsf, kwnames, p.fd, p.large_fixed_arrays,
                 p.large_fixed_file_offsets, p.chunk_file_offsets, p.chunk_byte_sizes,
                 p.chunk_destinations, p.chunk_thread_boundaries, p.vlen_file_offsets,
                 p.vlen_num_strings, p.length_size, p.offset_size, p.num_threads, p.base_address)
          : bind(read_all_datasets_required_sig, args, nargsf, kwnames, p.fd,
                 p.large_fixed_arrays, p.large_fixed_file_offsets, p.chunk_file_offsets,
                 p.chunk_byte_sizes, p.chunk_destinations, p.chunk_thread_boundaries,
                 p.vlen_file_offsets, p.vlen_num_strings, p.length_size, p.offset_size,
                 p.num_threads);
  if (!bound) return nullptr;
  if (!exact_or_none(p.large_fixed_arrays, PyList_Type, "large_fixed_arrays")) return nullptr;
  // Asked once, of the caller's descriptor: the copy made below shares its file.
  const file_facts file = examine(p.fd);
  try {
    if (!check_sizes(p) || !check_chunks(p)) return nullptr;
    p.layout = make_layout(p.offset_size, p.length_size);
    if (!plan_large_fixed(p) || !plan_strings(p, file)) return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  const size_t num_vlen = p.vlen.size();
  PyObject* offsets_out = PyList_New(Py_ssize_t(num_vlen));
  PyObject* data_out = offsets_out ? PyList_New(Py_ssize_t(num_vlen)) : nullptr;
  // The tuple owns both lists, which own the arrays made so far.
  PyObject* result = steal_pair(offsets_out, data_out);
  if (!result) return nullptr;

  descriptor_copy fd;
  if (!fd.open(p.fd)) {
    Py_DECREF(result);
    return nullptr;
  }
  if (!fixed_ranges_within(p, file)) {
    Py_DECREF(result);
    return nullptr;
  }
  interrupt_watch w;
  if (!w.start()) {
    Py_DECREF(result);
    return nullptr;
  }
  std::atomic<int32_t> error{0};
  bool ok;
  try {
    const read_context c{fd.get(), &error, &w};
    blocks reference_blocks;
    plan_reference_blocks(p, reference_blocks);
    {
      nogil unlocked;
      reference_region(p, c, reference_blocks);
    }
    ok = read_check(w, error) && read_strings(p, w, fd.get(), file, offsets_out, data_out);
    if (ok) {
      {
        nogil unlocked;
        fixed_region(p, c);
      }
      ok = read_check(w, error);
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    ok = false;
  }
  if (!ok) {
    abandon(w);
    Py_DECREF(result);
    return nullptr;
  }
  if (!w.stop()) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Start-up.

bool exec(PyObject* module) {
  if (PyArray_ImportNumPyAPI() < 0) return false;
  if (!import_interrupt_names(module)) return false;
  return add_function(module, read_all_datasets_required_sig, &read_all_datasets);
}

}  // namespace
}  // namespace sorvel::hdf5

PyMODINIT_FUNC PyInit_hdf5() { return sorvel::module_init("hdf5", sorvel::hdf5::exec); }
