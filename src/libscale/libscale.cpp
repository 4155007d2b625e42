// libscale: trimmed-mean-of-M-values (TMM) scaling of pseudobulk samples.
//
// Each sample (a row of a dense samples x genes count matrix) is compared with
// one reference row: among the genes counted in both whose average log
// expression passes a cutoff, the log ratios and the average expressions are
// ranked, both ends of both rankings are trimmed, and the sample's factor is
// two to the inverse-variance weighted mean of the remaining log ratios. The
// factors are then rescaled to a geometric mean of 1 and multiplied by the
// library sizes.
//
// All arithmetic is float32 in one fixed order per sample, so a factor does
// not depend on the thread that computes it or on the thread count. The 24
// variants differ only in how counts and library sizes are read: library
// sizes are converted to float32 once, at the entry, and the count rules are
// one policy over the count type (count_rule).
//
// This file binds the entry point and starts the module; the stages live in
// libscale/*.hpp.
#include <cstdint>
#include <string>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "libscale/scale.hpp"

namespace sorvel::libscale {
namespace {

// ---------------------------------------------------------------------------
// Binding.

constexpr auto calc_libscale_sig =
    make_signature("calc_libscale", "X", "logratio_trim", "sum_trim", "A_cutoff", "ref_sample",
                   "libscale", "library_size", "num_threads");

inline bool valid_trim(float trim) { return trim >= 0.0f && trim < 0.5f; }

template <typename Count, typename Size>
PyObject* calc_libscale(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Count, 2> X;
  float logratio_trim, sum_trim, A_cutoff;
  uint32_t ref_sample, num_threads;
  array<float> libscale;
  array<Size> library_size;  // only read, but bound writable as every caller expects
  if (!bind(calc_libscale_sig, args, nargsf, kwnames,
            X, logratio_trim, sum_trim, A_cutoff, ref_sample, libscale, library_size, num_threads))
    return nullptr;

  if (X.shape(0) > UINT32_MAX || X.shape(1) > UINT32_MAX)
    return value_error("X must have fewer than 2**32 rows and columns");
  const uint32_t num_samples = uint32_t(X.shape(0)), num_genes = uint32_t(X.shape(1));
  if (num_samples == 0 || num_genes == 0)
    return null_array();
  if (!valid_trim(logratio_trim)) return value_error("logratio_trim must lie in [0, 0.5)");
  if (!valid_trim(sum_trim)) return value_error("sum_trim must lie in [0, 0.5)");
  if (ref_sample >= num_samples) return value_error("ref_sample must be below X.shape[0]");
  if (!holds(libscale, num_samples, "libscale", "X.shape[0]") ||
      !holds(library_size, num_samples, "library_size", "X.shape[0]"))
    return nullptr;

  // Every use of a library size sees the same float32, so it is converted once.
  std::vector<float> sizes;
  if (!scratch_fits(num_samples, sizeof(float))) return nullptr;
  if (!allocated([&] { sizes.resize(num_samples); })) return nullptr;
  for (uint32_t s = 0; s < num_samples; ++s) sizes[s] = float(library_size[s]);
  return scale_libraries(X.data(), num_samples, num_genes, ref_sample, logratio_trim, sum_trim,
                         A_cutoff, sizes, libscale.data(), num_threads);
}

// ---------------------------------------------------------------------------
// Start-up.

// "calc_libscale[const int[:, ::1],long long[::1]]"
struct libscale_qualname {
  template <typename Count, typename Size> std::string operator()(const char* name) const {
    return std::string(name) + "[" + c_type_name<const Count>() + "[:, ::1]," +
           c_type_name<Size>() + "[::1]]";
  }
};

bool exec(PyObject* module) {
  const bool ok = add_generic<value_types, wide_and_float_types>(
      module, calc_libscale_sig, {probe_decl{0, 2}, probe_decl{6, 1}},
      []<typename Count, typename Size>() -> impl_t { return &calc_libscale<Count, Size>; },
      libscale_qualname{});
  return ok && add_test_table(module);
}

}  // namespace
}  // namespace sorvel::libscale

PyMODINIT_FUNC PyInit_libscale() { return sorvel::module_init("libscale", sorvel::libscale::exec); }
