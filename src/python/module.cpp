// The extension module _tarvopy: docstring, enumerations, Options, build flags,
// and the places where the ordering function and the solver classes are added.

#include <nanobind/nanobind.h>

#include <exception>

#include "bindings.h"
#include "ordering/options.h"
#include "solvers/types.h"

namespace nb = nanobind;

namespace {

// Registers everything Python sees, in a fixed order.
void define_module(nb::module_ m) {
    m.attr("__doc__") = nb::str("Low-level Tarvo bindings (ordering + SPD direct solvers)");

    nb::enum_<tarvo::LinSysSolverType>(m, "Backend")
        .value("CPU_CHOLMOD", tarvo::LinSysSolverType::CPU_CHOLMOD)
        .value("CPU_MKL", tarvo::LinSysSolverType::CPU_MKL)
        .value("GPU_CUDSS", tarvo::LinSysSolverType::GPU_CUDSS);

    using O = tarvo::Options;
    nb::enum_<O::SeparatorMethod>(m, "SeparatorMethod")
        .value("AUTO", O::SeparatorMethod::AUTO)
        .value("QUOTIENT", O::SeparatorMethod::QUOTIENT)
        .value("DIRECT_METIS", O::SeparatorMethod::DIRECT_METIS);
    nb::enum_<O::LocalMethod>(m, "LocalMethod")
        .value("AMD", O::LocalMethod::AMD)
        .value("METIS", O::LocalMethod::METIS)
        .value("NONE", O::LocalMethod::NONE);
    nb::enum_<O::PatchMethod>(m, "PatchMethod")
        .value("LLOYD", O::PatchMethod::LLOYD)
        .value("METIS", O::PatchMethod::METIS)
        .value("GREEDY", O::PatchMethod::GREEDY);
    nb::enum_<O::LloydSeedMethod>(m, "LloydSeedMethod")
        .value("RANDOM", O::LloydSeedMethod::RANDOM)
        .value("MORTON", O::LloydSeedMethod::MORTON)
        .value("FPS", O::LloydSeedMethod::FPS);

    nb::class_<O>(m, "Options")
        .def(nb::init<>())
        .def_rw("nd_levels", &O::nd_levels)
        .def_rw("patch_size", &O::patch_size)
        .def_rw("separator_method", &O::separator_method)
        .def_rw("direct_separator_max_level", &O::direct_separator_max_level)
        .def_rw("direct_separator_min_nodes", &O::direct_separator_min_nodes)
        .def_rw("compute_etree", &O::compute_etree)
        .def_rw("use_gpu", &O::use_gpu)
        .def_rw("local_method", &O::local_method)
        .def_rw("patch_method", &O::patch_method)
        .def_rw("lloyd_iters", &O::lloyd_iters)
        .def_rw("lloyd_seed", &O::lloyd_seed)
        .def_rw("lloyd_seed_method", &O::lloyd_seed_method);

    tarvo::python::bind_compute_ordering(m);

    // Every backend and CUDA support are compiled into this module; these are
    // constants of the build, not probes of the machine.
    m.attr("HAS_CUDSS") = true;
    m.attr("HAS_CHOLMOD") = true;
    m.attr("HAS_MKL") = true;
    m.attr("HAS_CUDA") = true;

    tarvo::python::bind_solvers(m);
}

// Exec step of the module: sets up nanobind's shared state and fills the
// module; a failure leaves ImportError set and returns -1.
int module_exec(PyObject* m) {
    nb::detail::nb_module_exec(NB_DOMAIN_STR, m);
    try {
        define_module(nb::borrow<nb::module_>(m));
        return 0;
    } catch (nb::python_error& e) {
        e.restore();
        nb::chain_error(PyExc_ImportError,
                        "Encountered an error while initializing the extension.");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tarvopy",                    // name
    nullptr,                       // no docstring: the body sets __doc__
    0,                             // no per-module state
    nullptr,                       // no method table
    module_slots,
    nullptr,                       // no traverse
    nullptr,                       // no clear
    nb::detail::nb_module_free,    // drops the hold on nanobind's shared state
};

}  // namespace

// Multi-phase initialisation: the module object is created and filled by the
// import machinery through module_exec.
extern "C" NB_EXPORT PyObject* PyInit__tarvopy() { return PyModuleDef_Init(&module_def); }
