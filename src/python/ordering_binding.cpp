// Python compute_ordering: checks the compressed pattern, normalises it and
// orders it without the interpreter lock, and returns (perm, etree) as NumPy arrays.

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.h"
#include "ordering/compute_ordering.h"
#include "ordering/options.h"
#include "ordering/remove_diagonal.h"
#include "pattern_check.h"

namespace nb = nanobind;

namespace tarvo::python {

namespace {

using IndexArray = nb::ndarray<const std::int32_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using NumpyIntArray = nb::ndarray<nb::numpy, std::int32_t, nb::shape<-1>>;

// Capsule destructor of the buffers made by make_int32_array.
void free_int_array(void* p) noexcept { delete[] static_cast<std::int32_t*>(p); }

// Copies v into a fresh buffer (at least one entry, so never a zero-size
// allocation) owned by the returned array.
NumpyIntArray make_int32_array(const std::vector<int>& v) {
    std::unique_ptr<std::int32_t[]> buffer(new std::int32_t[std::max<std::size_t>(v.size(), 1)]);
    std::copy(v.begin(), v.end(), buffer.get());
    nb::capsule owner(buffer.get(), free_int_array);
    std::int32_t* data = buffer.release();  // the capsule owns it from here on
    return NumpyIntArray(data, {v.size()}, owner);
}

// compute_ordering(indptr, indices, n, options) -> (perm, etree).
nb::object py_compute_ordering(IndexArray indptr, IndexArray indices, int n,
                               const Options& options) {
    if (n < 1) throw std::invalid_argument("compute_ordering: n must be positive");
    if (static_cast<std::int64_t>(indptr.shape(0)) != static_cast<std::int64_t>(n) + 1)
        throw std::invalid_argument("compute_ordering: indptr length must be n+1");
    check_compressed_pattern("compute_ordering", n, indptr.data(), indptr.shape(0),
                             indices.data(), indices.shape(0));

    OrderingResult result;
    {
        nb::gil_scoped_release released;
        std::vector<int> graph_indptr, graph_indices;
        remove_diagonal(n, indptr.data(), indices.data(), graph_indptr, graph_indices);
        result = compute_ordering(n, graph_indptr.data(), graph_indices.data(), options);
    }

    NumpyIntArray etree = make_int32_array(result.etree);
    NumpyIntArray perm = make_int32_array(result.perm);
    return nb::make_tuple(perm.cast(), etree.cast());
}

}  // namespace

// Adds compute_ordering. The index arrays are taken as read-only views so that
// read-only NumPy arrays are accepted too; the signature shown to Python is the
// plain int32 array form, since every array of that form is accepted.
void bind_compute_ordering(nb::module_& m) {
    const std::string array = "ndarray[dtype=int32, shape=(*), order='C', device='cpu']";
    const std::string signature = "def compute_ordering(indptr: " + array +
                                  ", indices: " + array + ", n: int, options: " +
                                  nb::type_name(nb::type<Options>()).c_str() + ") -> object";
    m.def("compute_ordering", &py_compute_ordering, nb::arg("indptr"), nb::arg("indices"),
          nb::arg("n"), nb::arg("options"), nb::sig(signature.c_str()));
}

}  // namespace tarvo::python
