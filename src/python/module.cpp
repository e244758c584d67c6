// The extension module _tarvopy: docstring, enumerations, Options, build flags,
// and the places where the ordering function and the solver classes are added.

#include <nanobind/nanobind.h>

#include "bindings.h"
#include "ordering/options.h"
#include "solvers/types.h"

namespace nb = nanobind;

namespace {

// Registers everything Python sees, in a fixed order.
void define_module(nb::module_& m) {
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

}  // namespace

NB_MODULE(_tarvopy, m) { define_module(m); }
