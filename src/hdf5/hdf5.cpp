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
//
// The stages live in hdf5/: the plan and its checks (plan.hpp), positioned
// reads (pread.hpp), the regions (region.hpp), the fixed-size and chunk reads
// (fixed.hpp), the string datasets (strings.hpp, with the global heap in
// heap.hpp) and the order of one call's reads (read.hpp). This file holds the
// binding and the module's start-up.
#include <array>
#include <cstdint>

#include "core/binding.hpp"
// Only add_function is used here; the header's other helpers stay unreferenced.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "core/generic.hpp"
#pragma GCC diagnostic pop
#include "core/interrupt.hpp"
#include "core/startup.hpp"
#include "hdf5/plan.hpp"
#include "hdf5/read.hpp"

namespace sorvel::hdf5 {
namespace {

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
  plan_arrays& g = p.given;
  bool base_address;
  if (!count_arguments(nargsf, kwnames, base_address)) return nullptr;
  const bool bound =
      base_address
          ? bind(read_all_datasets_sig, args, nargsf, kwnames, p.fd, p.large_fixed_arrays,
                 g.large_fixed_file_offsets, g.chunk_file_offsets, g.chunk_byte_sizes,
                 g.chunk_destinations, g.chunk_thread_boundaries, g.vlen_file_offsets,
                 g.vlen_num_strings, p.length_size, p.offset_size, p.num_threads, p.base_address)
          : bind(read_all_datasets_required_sig, args, nargsf, kwnames, p.fd,
                 p.large_fixed_arrays, g.large_fixed_file_offsets, g.chunk_file_offsets,
                 g.chunk_byte_sizes, g.chunk_destinations, g.chunk_thread_boundaries,
                 g.vlen_file_offsets, g.vlen_num_strings, p.length_size, p.offset_size,
                 p.num_threads);
  if (!bound) return nullptr;
  if (!exact_or_none(p.large_fixed_arrays, PyList_Type, "large_fixed_arrays")) return nullptr;
  // Asked once, of the caller's descriptor: the copy made below shares its file.
  const file_facts file = examine(p.fd);
  if (!make_plan(p, file)) return nullptr;
  return read_planned(p, file);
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
