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

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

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

// Share t of T of n items: [t n / T, (t + 1) n / T). The products are taken in
// 128 bits, so no n and T can overflow them.
struct share {
  uint64_t lo, hi;
};
inline share share_of(uint64_t n, uint32_t t, uint32_t T) {
  const unsigned __int128 wide = n;
  return {uint64_t(wide * t / T), uint64_t(wide * (t + 1) / T)};
}

// Little-endian unsigned integer of `width` (1 to 8) bytes, zero-extended.
inline uint64_t load_le(const uint8_t* p, uint32_t width) {
  uint64_t v = 0;
  std::memcpy(&v, p, width);
  return v;
}

}  // namespace
}  // namespace sorvel::hdf5
