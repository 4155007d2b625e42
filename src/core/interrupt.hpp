// Keyboard interrupts during long parallel regions, and the check points of
// long loops.
//
// Workers run without the interpreter lock and cannot call its signal check.
// The watch routes the interpreter's signal wake-up byte into a socket pair:
// the interpreter's low-level handler writes the signal number to the write
// end, and workers poll the read end with a non-blocking one-byte receive at
// their check points. A SIGINT byte sets a shared flag and every worker stops
// at its next check point; bytes of other signals are consumed and ignored,
// their handlers run when the calling thread next checks signals.
//
// After the region the calling thread restores the previous wake-up
// descriptor, closes the pair and runs the interpreter's signal check, which
// decides what is raised (the default SIGINT handler raises KeyboardInterrupt;
// a handler that does not raise lets the caller finish its work). So the
// caller never gets a second KeyboardInterrupt in its clean-up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <csignal>
#include <cstdint>

#include <sys/socket.h>

#include "core/binding.hpp"
#include "core/startup.hpp"

namespace sorvel {
namespace {

// Imports threading, signal.set_wakeup_fd and socket.socketpair as module
// attributes. The watch looks them up on the module at each call, so a caller
// (or a test) that replaces one is heard.
inline bool import_interrupt_names(PyObject* module) {
  return import_as(module, "threading", "threading") &&
         import_as(module, "set_wakeup_fd", "signal", "set_wakeup_fd") &&
         import_as(module, "socketpair", "socket", "socketpair");
}

class interrupt_watch {
 public:
  interrupt_watch() = default;
  interrupt_watch(const interrupt_watch&) = delete;
  interrupt_watch& operator=(const interrupt_watch&) = delete;
  // Tears down if stop() was not reached (an early return), keeping any
  // pending exception.
  ~interrupt_watch() {
    if (started_) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      if (!teardown()) PyErr_Clear();
      PyErr_Restore(type, value, tb);
    }
    release();
  }

  // Set-up, on the calling thread with the lock held. Only the main thread
  // replaces the wake-up descriptor; elsewhere no byte can arrive and the
  // polls never hit. False with the exception set; nothing to tear down then.
  bool start() {
    PyObject* module = this_module.instance;
    {
      owned threading(PyObject_GetAttrString(module, "threading"));
      if (!threading) return false;
      owned current(PyObject_CallMethod(threading.get(), "current_thread", nullptr));
      if (!current) return false;
      owned main(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
      if (!main) return false;
      main_thread_ = current.get() == main.get();
    }
    owned socketpair(PyObject_GetAttrString(module, "socketpair"));
    PyObject* pair = socketpair ? PyObject_CallNoArgs(socketpair.get()) : nullptr;
    if (!pair) return false;
    const bool unpacked = PySequence_Check(pair) && PySequence_Size(pair) == 2;
    if (unpacked) {
      r_ = PySequence_GetItem(pair, 0);
      w_ = r_ ? PySequence_GetItem(pair, 1) : nullptr;
    }
    Py_DECREF(pair);
    if (!unpacked) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "socketpair() must return two sockets");
      return false;
    }
    if (!w_ || !call_method(r_, "setblocking", Py_False) || !call_method(w_, "setblocking", Py_False))
      return false;
    if (!fileno(r_, read_fd_)) return false;
    if (main_thread_) {
      int32_t write_fd;
      if (!fileno(w_, write_fd)) return false;
      // Kept for the teardown: the descriptor is given back through the
      // function that took it, whatever the attribute holds by then.
      set_wakeup_fd_ = PyObject_GetAttrString(module, "set_wakeup_fd");
      if (!set_wakeup_fd_) return false;
      PyObject* old = PyObject_CallFunction(set_wakeup_fd_, "i", int(write_fd));
      if (!old) return false;
      const bool ok = to_index(old, old_fd_);
      Py_DECREF(old);
      if (!ok) return false;
    }
    started_ = true;
    return true;
  }

  // A worker's check point, without the lock: true when the work must stop.
  // One system call, no allocation; a failed receive is no hit.
  bool poll() {
    unsigned char signal_byte;
    if (recv(read_fd_, &signal_byte, 1, 0) > 0 && signal_byte == SIGINT)
      interrupted_.fetch_or(1, std::memory_order_seq_cst);
    return interrupted_.load(std::memory_order_relaxed) != 0;
  }
  bool interrupted() const { return interrupted_.load(std::memory_order_relaxed) != 0; }

  // Teardown, on the calling thread with the lock held again: restores the
  // previous wake-up descriptor and closes both ends. False with the
  // exception of the first failing step set.
  bool stop() {
    if (!started_) return true;
    started_ = false;
    const bool ok = teardown();
    release();
    return ok;
  }

  // After stop() of an interrupted region: the interpreter's signal check
  // runs the handlers; false with what it raised set. True when it raised
  // nothing (a handler that does not raise): the caller may finish its work.
  static bool check_signals() { return PyErr_CheckSignals() == 0; }

  // For callers that cannot finish interrupted work: what the signal check
  // raises, or KeyboardInterrupt when it raises nothing. Always false.
  static bool raise_interrupt() {
    if (check_signals()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return false;
  }

 private:
  static bool call_method(PyObject* obj, const char* name, PyObject* arg) {
    PyObject* result = PyObject_CallMethod(obj, name, "O", arg);
    Py_XDECREF(result);
    return result != nullptr;
  }
  static bool call_method(PyObject* obj, const char* name) {
    PyObject* result = PyObject_CallMethod(obj, name, nullptr);
    Py_XDECREF(result);
    return result != nullptr;
  }
  static bool fileno(PyObject* sock, int32_t& fd) {
    PyObject* result = PyObject_CallMethod(sock, "fileno", nullptr);
    if (!result) return false;
    const bool ok = to_index(result, fd);
    Py_DECREF(result);
    return ok;
  }
  // Every step runs even when one fails: closing a socket runs interpreter
  // code, where a pending signal's handler may raise, and the descriptors
  // must be given back all the same. The first failure is the one raised.
  bool teardown() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    bool ok = true;
    auto step = [&](bool done) {
      if (done) return;
      if (ok) PyErr_Fetch(&type, &value, &tb);
      else PyErr_Clear();
      ok = false;
    };
    if (main_thread_) {
      PyObject* previous = PyObject_CallFunction(set_wakeup_fd_, "i", int(old_fd_));
      step(previous != nullptr);
      Py_XDECREF(previous);
    }
    step(call_method(r_, "close"));
    step(call_method(w_, "close"));
    if (!ok) PyErr_Restore(type, value, tb);
    return ok;
  }
  void release() {
    Py_CLEAR(r_);
    Py_CLEAR(w_);
    Py_CLEAR(set_wakeup_fd_);
  }

  bool started_ = false;
  bool main_thread_ = false;
  PyObject* r_ = nullptr;
  PyObject* w_ = nullptr;
  PyObject* set_wakeup_fd_ = nullptr;
  int32_t read_fd_ = -1;
  int32_t old_fd_ = -1;
  std::atomic<int32_t> interrupted_{0};
};

// Check points of a long loop. The loop counts its work and `stop` is asked
// about every `cadence` units, so that between asks a check point costs a
// subtraction and a compare. Once `stop` said yes, every later check point
// says so too without asking again: a loop nest unwinds from whichever check
// it reaches first.
template <typename Stop> class check_points {
 public:
  static constexpr int64_t cadence = 1 << 16;

  explicit check_points(Stop stop = Stop{}) : stop_(stop) {}
  // True when the loop must stop, after `work` more units.
  bool stop_after(uint64_t work) {
    left_ -= int64_t(work);
    if (left_ > 0) return false;
    if (stopped_ || stop_()) {
      stopped_ = true;
      return true;
    }
    left_ = cadence;
    return false;
  }
  bool stopped() const { return stopped_; }

 private:
  Stop stop_;
  int64_t left_ = cadence;
  bool stopped_ = false;
};

// The check points of a loop that holds the interpreter lock: the signal
// check, stopping when a handler raised (its exception is then set).
struct raised_signal {
  bool operator()() const { return PyErr_CheckSignals() < 0; }
};
using signal_checks = check_points<raised_signal>;

}  // namespace
}  // namespace sorvel
