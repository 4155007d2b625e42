// kernelkit's array utilities: concatenations, CSR stacking, per-row tests
// and gathers, registered in the module's order by add_array_utilities().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/generic.hpp"
#include "kernelkit/concatenate.hpp"
#include "kernelkit/gathers.hpp"
#include "kernelkit/hstack.hpp"
#include "kernelkit/thresholds.hpp"

namespace sorvel::kernelkit {
namespace {

// Registration is one chain of && operands evaluated left to right, so their order here is the
// order of registration. The first call that yields false ends the chain: later functions are not
// registered, earlier ones are not undone here, and the caller gets false.
inline bool add_array_utilities(PyObject* module) {
  // The dense join needs no type parameter because it moves raw bytes. The row-pointer join is
  // registered twice, as separate int32_t and int64_t functions, each with its own signature.
  return add_function(module, concatenate_dense_sig, &concatenate_dense) &&
         add_function(module, indptr_names<int32_t>::sig, &concatenate_indptrs<int32_t>) &&
         add_function(module, indptr_names<int64_t>::sig, &concatenate_indptrs<int64_t>) &&
         add_generic<index_types, unsigned_types>(
             module, csr_hstack_sig, {probe_decl{1}, probe_decl{2}},
             []<typename I, typename V>() -> impl_t { return &csr_hstack<I, V>; }) &&
         add_generic<value_types, index_types>(
             module, get_count_at_least_threshold_csr_sig, {probe_decl{0}, probe_decl{1}},
             []<typename V, typename I>() -> impl_t {
               // Template parameters must follow the order of the type lists: here value_types
               // then index_types, so V comes before I, whereas csr_hstack takes its index type
               // first. The lambda only returns the instantiation's address; no kernel runs during
               // registration.
               return &get_count_at_least_threshold_csr<V, I>;
             }) &&
         add_generic<index_types>(module, getnnz_csr_sig, {probe_decl{0}},
                                  []<typename I>() -> impl_t { return &getnnz_csr<I>; }) &&
         add_generic<index_types>(
             module, getnnz_at_least_threshold_csr_sig, {probe_decl{0}},
             []<typename I>() -> impl_t { return &getnnz_at_least_threshold_csr<I>; }) &&
         add_generic<integer_types>(module, greater_than_or_equal_sig, {probe_decl{0}},
                                    []<typename C>() -> impl_t { return &greater_than_or_equal<C>; }) &&
         add_generic<value_types>(module, has_all_zero_columns_sig, {probe_decl{0, 2}},
                                  []<typename V>() -> impl_t { return &has_all_zero_columns<V>; }) &&
         add_generic<unsigned_types, integer_types>(
             module, parallel_subset_1d_threadpar_sig, {probe_decl{0}, probe_decl{1}},
             []<typename V, typename P>() -> impl_t {
               // V is drawn from unsigned_types and P from integer_types, independently of each
               // other, so each pairing is its own instantiation.
               return &parallel_subset_1d_threadpar<V, P>;
             }) &&
         add_generic<unsigned_types, integer_types>(
             module, parallel_subset_2d_threadpar_sig, {probe_decl{0, 2}, probe_decl{1}},
             []<typename V, typename P>() -> impl_t {
               // Uses the same type lists as the 1-D entry but a different first probe, {0, 2}
               // instead of {0}. As the last operand, its result decides the return value once all
               // the others have succeeded.
               return &parallel_subset_2d_threadpar<V, P>;
             });
}

}  // namespace
}  // namespace sorvel::kernelkit
