// The reading regions of the hdf5 reader: how many threads a region wakes,
// and how the calling thread, lock held again, turns a region's stored read
// failure or an interrupt into the exception.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "hdf5/pread.hpp"

namespace sorvel::hdf5 {
namespace {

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

}  // namespace
}  // namespace sorvel::hdf5
