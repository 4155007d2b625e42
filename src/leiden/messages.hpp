// The texts of a failed run, shared by both entry points (the multi-resolution
// one adds the resolution), and the exception each failure raises.
#pragma once

#include <cstdint>
#include <string>

#include "core/binding.hpp"
#include "leiden/move.hpp"
#include "leiden/run.hpp"

namespace sorvel::leiden {
namespace {

std::string hint(float resolution, const char* text) {
  return resolution > 1.0f ? std::string(text) : std::string();
}

std::string singletons_message(float resolution) {
  return "every cell ended up in a cluster by itself" +
         hint(resolution, "; consider decreasing resolution");
}

std::string unlabelled_message(uint32_t cell, uint64_t k, uint32_t min_cluster_size,
                               float resolution) {
  return "cell " + std::to_string(cell) + " and all of its " + with_commas(k) +
         " nearest neighbors are in clusters smaller than min_cluster_size (" +
         with_commas(min_cluster_size) +
         "), so it cannot be assigned a cluster label; consider decreasing min_cluster_size" +
         hint(resolution, " and/or resolution");
}

std::string unsettled_message(uint32_t level) {
  return "the local moving of Leiden iteration " + with_commas(level) +
         " did not settle: its queue phase walked more than " + std::to_string(queue_sweeps) +
         " times the entries of the level's graph";
}

std::string endless_message(uint32_t level) {
  return "the levels of Leiden did not settle: up to iteration " + with_commas(level) +
         " they walked more than " + std::to_string(queue_sweeps) +
         " times the entries of the input graph";
}

PyObject* none_neighbors() {
  PyErr_SetString(PyExc_TypeError, "'NoneType' is not iterable");
  return nullptr;
}

// The ValueError text of a singletons, unsettled, endless or unlabelled outcome.
std::string failure_message(const outcome& o, uint64_t k, uint32_t min_cluster_size, float resolution) {
  switch (o.kind) {
    case outcome::singletons: return singletons_message(resolution);
    case outcome::unsettled: return unsettled_message(o.where);
    case outcome::endless: return endless_message(o.where);
    default: return unlabelled_message(o.where, k, min_cluster_size, resolution);
  }
}

// With the lock: the exception of a failed single run; returns null. A stopped
// run's exception is pending already.
PyObject* raise_failure(const outcome& o, uint64_t k, uint32_t min_cluster_size, float resolution) {
  switch (o.kind) {
    case outcome::stopped: return nullptr;
    case outcome::no_memory: return memory_error("the run's storage");
    case outcome::no_neighbors: return none_neighbors();
    default: return value_error(failure_message(o, k, min_cluster_size, resolution).c_str());
  }
}

}  // namespace
}  // namespace sorvel::leiden
