// Outputs of a group kernel that a refused call must leave as they were.
//
// A stored entry's column or cell is only checked where a walk reads it, so
// a walk either writes into staged stand-ins, copied out once it found
// nothing wrong, or follows a check pass of its own; this header chooses
// between the two and holds the stand-ins.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/parallel.hpp"

namespace sorvel::groupstats {
namespace {

// A refused call leaves its outputs as they were, yet a stored entry's column
// or cell is only checked where a walk reads it. So either the walk goes into
// scratch of the outputs' size, copied out once it found nothing wrong, or
// the entries are checked in a pass of their own before the walk writes the
// outputs: whichever costs less. The check streams every walked index once;
// fresh scratch costs a fault and a clear of every page on top of the copy,
// several times its bytes' worth of reading.
inline bool stage_outputs(uint64_t output_bytes, uint64_t walked_index_bytes) {
  return output_bytes <= walked_index_bytes / 8;
}

// One output of a kernel: the caller's array, or its stand-in while staged.
template <typename T> class staged {
 public:
  staged(T* out, uint64_t size) : out_(out), size_(size) {}
  uint64_t bytes() const { return size_ * sizeof(T); }
  // False with MemoryError set.
  bool stage() { return buffer_.allocate(size_); }
  T* target() const { return buffer_.data() ? buffer_.data() : out_; }
  // Copies the staged values out, on `shares` shares.
  void commit(uint32_t shares) const {
    if (!buffer_.data()) return;
    run_shares(shares, [&](uint32_t t) {
      const chunk c = chunk_range(size_, shares, t);
      std::copy(buffer_.data() + c.lo, buffer_.data() + c.hi, out_ + c.lo);
    });
  }

 private:
  T* out_;
  uint64_t size_;
  scratch<T> buffer_;
};

// Whether fits(lo, hi) holds for every chunk of [0, n) on `shares` shares:
// the check passes that come before a walk writes the caller's outputs.
template <typename Fits> bool every_chunk_fits(uint64_t n, uint32_t shares, const Fits& fits) {
  shared_flag bad;
  run_shares(shares, [&](uint32_t t) {
    const chunk c = chunk_range(n, shares, t);
    if (!fits(c.lo, c.hi)) bad.set();
  });
  return !bad.is_set();
}

// Stages every output, or runs `check` (false: refuse with `bad`) before any
// is written; false with the error set.
template <typename Check, typename... Out>
bool stage_or_check(uint64_t walked_index_bytes, const Check& check, const char* bad,
                    staged<Out>&... outs) {
  if (stage_outputs((outs.bytes() + ...), walked_index_bytes)) return (outs.stage() && ...);
  return check() || value_error(bad);
}

}  // namespace
}  // namespace sorvel::groupstats
