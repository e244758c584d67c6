// Python compute_ordering: copies and checks the compressed pattern, normalises
// the copy and orders it without the interpreter lock, and returns (perm, etree)
// as NumPy arrays.

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings.h"
#include "ordering/compute_ordering.h"
#include "ordering/options.h"
#include "ordering/remove_diagonal.h"
#include "pattern_check.h"

namespace nb = nanobind;

namespace tarvo::python {

namespace {

// Any one-dimensional array in CPU memory, taken as it is: the binding itself
// decides which conversions are lossless (int32_entries).
using AnyArray = nb::ndarray<nb::ro, nb::ndim<1>, nb::device::cpu>;
using NumpyIntArray = nb::ndarray<nb::numpy, std::int32_t, nb::shape<-1>>;

// NumPy-style name of an array's element type, for messages.
std::string dtype_name(nb::dlpack::dtype t) {
    switch (static_cast<nb::dlpack::dtype_code>(t.code)) {
        case nb::dlpack::dtype_code::Int: return "int" + std::to_string(t.bits);
        case nb::dlpack::dtype_code::UInt: return "uint" + std::to_string(t.bits);
        case nb::dlpack::dtype_code::Float: return "float" + std::to_string(t.bits);
        case nb::dlpack::dtype_code::Complex: return "complex" + std::to_string(t.bits);
        case nb::dlpack::dtype_code::Bool: return "bool";
        default: return "an unsupported element type";
    }
}

// Copies the entries of an integer array of element type T into `copy`,
// refusing (std::invalid_argument) a value outside the int32 range.
template <typename T>
void copy_to_int32(const AnyArray& a, const char* name, std::vector<std::int32_t>& copy) {
    const T* data = static_cast<const T*>(a.data());
    const std::int64_t stride = a.stride(0);
    copy.resize(a.shape(0));
    for (std::size_t k = 0; k < copy.size(); ++k) {
        const T v = data[static_cast<std::int64_t>(k) * stride];
        bool fits;
        if constexpr (std::is_signed_v<T>)
            fits = v >= std::numeric_limits<std::int32_t>::min() &&
                   v <= std::numeric_limits<std::int32_t>::max();
        else
            fits = v <= static_cast<std::make_unsigned_t<std::int32_t>>(
                            std::numeric_limits<std::int32_t>::max());
        if (!fits)
            throw std::invalid_argument(std::string("compute_ordering: ") + name +
                                        " holds a value outside the int32 range");
        copy[k] = static_cast<std::int32_t>(v);
    }
}

// Copies the entries of `a` into `copy` as int32 values. The copy is always
// made, with the interpreter lock held, so that the ordering (run without the
// lock) reads one snapshot that no other Python thread can rewrite between
// the checks and its passes. Only lossless conversions are made: other integer
// types when every value fits in int32; any other element type (floating
// point, bool, complex) fails with TypeError.
void int32_entries(const AnyArray& a, const char* name, std::vector<std::int32_t>& copy) {
    const nb::dlpack::dtype t = a.dtype();
    const auto code = static_cast<nb::dlpack::dtype_code>(t.code);
    if (t.lanes == 1 && code == nb::dlpack::dtype_code::Int) {
        switch (t.bits) {
            case 8: return copy_to_int32<std::int8_t>(a, name, copy);
            case 16: return copy_to_int32<std::int16_t>(a, name, copy);
            case 32: return copy_to_int32<std::int32_t>(a, name, copy);
            case 64: return copy_to_int32<std::int64_t>(a, name, copy);
        }
    }
    if (t.lanes == 1 && code == nb::dlpack::dtype_code::UInt) {
        switch (t.bits) {
            case 8: return copy_to_int32<std::uint8_t>(a, name, copy);
            case 16: return copy_to_int32<std::uint16_t>(a, name, copy);
            case 32: return copy_to_int32<std::uint32_t>(a, name, copy);
            case 64: return copy_to_int32<std::uint64_t>(a, name, copy);
        }
    }
    throw nb::type_error((std::string("compute_ordering: ") + name +
                          " must be an integer array, not " + dtype_name(t))
                             .c_str());
}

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

// The index argument `obj` as an array view. An integer NumPy array in
// non-native byte order is first brought to native order (`keep` holds that
// copy; no value changes); anything that is not a one-dimensional array in
// CPU memory fails with TypeError.
AnyArray index_array(nb::handle obj, const char* name, nb::object& keep) {
    AnyArray a;
    if (nb::try_cast(obj, a, false)) return a;
    if (nb::hasattr(obj, "dtype") && nb::hasattr(obj, "astype")) {
        nb::object dtype = obj.attr("dtype");
        const std::string kind = nb::str(dtype.attr("kind")).c_str();
        if ((kind == "i" || kind == "u") && !PyObject_IsTrue(dtype.attr("isnative").ptr())) {
            keep = obj.attr("astype")(dtype.attr("newbyteorder")("="));
            if (nb::try_cast(keep, a, false)) return a;
        }
    }
    throw nb::type_error((std::string("compute_ordering: ") + name +
                          " must be a one-dimensional integer array in CPU memory")
                             .c_str());
}

// compute_ordering(indptr, indices, n, options) -> (perm, etree).
nb::object py_compute_ordering(nb::handle indptr_arg, nb::handle indices_arg, int n,
                               const Options& options) {
    nb::object indptr_native, indices_native;
    const AnyArray indptr_array = index_array(indptr_arg, "indptr", indptr_native);
    const AnyArray indices_array = index_array(indices_arg, "indices", indices_native);
    std::vector<std::int32_t> indptr, indices;  // the snapshot that is checked and ordered
    int32_entries(indptr_array, "indptr", indptr);
    int32_entries(indices_array, "indices", indices);
    if (n < 1) throw std::invalid_argument("compute_ordering: n must be positive");
    if (static_cast<std::int64_t>(indptr.size()) != static_cast<std::int64_t>(n) + 1)
        throw std::invalid_argument("compute_ordering: indptr length must be n+1");
    check_compressed_pattern("compute_ordering", n, indptr.data(), indptr.size(), indices.data(),
                             indices.size());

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
// plain int32 array form, since every array of that form is accepted (other
// integer arrays are converted when no value is lost).
void bind_compute_ordering(nb::module_& m) {
    const std::string array = "ndarray[dtype=int32, shape=(*), order='C', device='cpu']";
    const std::string signature = "def compute_ordering(indptr: " + array +
                                  ", indices: " + array + ", n: int, options: " +
                                  nb::type_name(nb::type<Options>()).c_str() + ") -> object";
    m.def("compute_ordering", &py_compute_ordering, nb::arg("indptr"), nb::arg("indices"),
          nb::arg("n"), nb::arg("options"), nb::sig(signature.c_str()));
}

}  // namespace tarvo::python
