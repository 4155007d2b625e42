// Positioned reads for the hdf5 reader.
//
// Every byte the reader takes from the file goes through pread_all, on worker
// threads without the interpreter lock. It never raises: a failure is stored
// as a code in the call's shared `error` (-1 end of file, else the errno
// value; the last one stored stands), and the calling thread turns the code
// into an exception after the region. Reads are issued in pieces of at most
// 32 MiB, and the interrupt watch is polled after each piece, which bounds how
// long a worker takes to notice Ctrl-C.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "core/interrupt.hpp"

namespace sorvel::hdf5 {
namespace {

constexpr uint64_t largest_piece = uint64_t(1) << 25;
constexpr int32_t end_of_file = -1;

// What every read of one call shares.
struct read_context {
  int fd;                       // the call's own copy of the caller's descriptor
  std::atomic<int32_t>* error;  // 0, end_of_file or an errno value
  interrupt_watch* watch;

  void fail(int32_t code) const { error->exchange(code, std::memory_order_acq_rel); }
  // The stop rule after every item: interrupted, or some read failed.
  bool stopped() const {
    return watch->interrupted() || error->load(std::memory_order_acquire) != 0;
  }
};

// Reads `size` bytes at `offset` into `destination`. Interrupted system calls
// are retried at once; EAGAIN and EIO, which network and failing disks give
// transiently, are retried a bounded number of times with growing sleeps (the
// counters cover the whole call). An interrupt makes it return after the
// piece in hand, without counting the piece or storing a code. The caller
// guarantees offset + size <= INT64_MAX.
inline void pread_all(const read_context& c, uint8_t* destination, uint64_t size, uint64_t offset) {
  if (size == 0) return;
  uint64_t done = 0;
  uint32_t eagain_retries = 0, eio_retries = 0;
  while (done < size) {
    const size_t piece = size_t(std::min(size - done, largest_piece));
    const ssize_t got = pread(c.fd, destination + done, piece, off_t(offset + done));
    if (got > 0) {
      if (c.watch->poll()) return;
      done += uint64_t(got);
      continue;
    }
    if (got == 0) {
      c.fail(end_of_file);
      return;
    }
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN && eagain_retries < 50) {
      usleep(2000 + 1000 * eagain_retries);
      ++eagain_retries;
      continue;
    }
    if (code == EIO && ++eio_retries <= 6) {
      usleep((10u << eio_retries) * 1000);
      continue;
    }
    c.fail(code);
    return;
  }
}

// The work of a region as blocks of items of several parts (datasets), which
// the threads claim in order as they come free. On a busy machine some threads
// of a team start milliseconds late; with one share per thread fixed in
// advance a region waited for the latest, with claimed blocks the others do
// its work meanwhile. What is read, and where it lands, does not depend on
// which thread claims which block.
class blocks {
 public:
  struct block {
    size_t part;
    uint64_t lo, hi;  // items [lo, hi) of the part
  };

  // Room for `parts` parts; with the lock held (the vectors may throw).
  void reserve(size_t parts) {
    first_.reserve(parts + 1);
    parts_.reserve(parts);
  }
  // The next part: `items` items in blocks of `per_block` (at least 1), the
  // first block cut short by `lead` items (less than `per_block`), so that
  // block edges fall where the caller wants them.
  void add(uint64_t items, uint64_t per_block, uint64_t lead = 0) {
    per_block = std::max<uint64_t>(per_block, 1);
    if (first_.empty()) first_.push_back(0);
    const uint64_t count = items == 0 ? 0 : (lead + items - 1) / per_block + 1;
    first_.push_back(first_.back() + count);
    parts_.push_back({items, per_block, lead});
  }

  // The next unclaimed block; false when none is left.
  bool claim(block& b) {
    const uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (first_.empty() || k >= first_.back()) return false;
    const size_t i = size_t(std::upper_bound(first_.begin(), first_.end(), k) - first_.begin()) - 1;
    const part& q = parts_[i];
    const uint64_t edge = (k - first_[i]) * q.per_block;  // counted from `lead` items before the part
    b = {i, std::max(edge, q.lead) - q.lead, std::min(q.items, edge + q.per_block - q.lead)};
    return true;
  }

 private:
  struct part {
    uint64_t items, per_block, lead;
  };
  std::vector<uint64_t> first_;  // blocks before each part; the last entry counts all
  std::vector<part> parts_;
  std::atomic<uint64_t> next_{0};
};

// Items per block for `n` items on T threads: about eight blocks per thread,
// none smaller than `least`.
inline uint64_t block_items(uint64_t n, uint32_t T, uint64_t least) {
  return std::max<uint64_t>(n / (uint64_t(T) * 8), least);
}

// Little-endian unsigned integer of `width` (1 to 8) bytes, zero-extended.
inline uint64_t load_le(const uint8_t* p, uint32_t width) {
  uint64_t v = 0;
  std::memcpy(&v, p, width);
  return v;
}

}  // namespace
}  // namespace sorvel::hdf5
