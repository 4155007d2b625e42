// One call's reads, in their order, after the plan is made: the reference
// arrays of the string datasets, the string stages, then the fixed-size data.
// The call reads through a copy of the caller's descriptor, with the
// interrupt watch armed from the first region to the last.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "core/binding.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "hdf5/fixed.hpp"
#include "hdf5/plan.hpp"
#include "hdf5/pread.hpp"
#include "hdf5/region.hpp"
#include "hdf5/strings.hpp"

namespace sorvel::hdf5 {
namespace {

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

// The regions with the watch armed. False with the exception set.
inline bool read_regions(plan& p, interrupt_watch& w, int fd, const file_facts& file,
                         PyObject* offsets_out, PyObject* data_out) {
  std::atomic<int32_t> error{0};
  const read_context c{fd, &error, &w};
  blocks reference_blocks;
  plan_reference_blocks(p, reference_blocks);
  {
    nogil unlocked;
    reference_region(p, c, reference_blocks);
  }
  if (!read_check(w, error) || !read_strings(p, w, fd, file, offsets_out, data_out)) return false;
  {
    nogil unlocked;
    fixed_region(p, c);
  }
  return read_check(w, error);
}

// Performs every planned read: the string datasets' offset and byte arrays
// come back as a tuple of two lists, the fixed data lands in the caller's
// memory. Null with the exception set.
inline PyObject* read_planned(plan& p, const file_facts& file) {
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
  bool ok;
  try {
    ok = read_regions(p, w, fd.get(), file, offsets_out, data_out);
  } catch (const std::bad_alloc&) {
    memory_error("the read's scratch storage");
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

}  // namespace
}  // namespace sorvel::hdf5
