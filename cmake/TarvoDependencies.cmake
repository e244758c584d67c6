# Locates every dependency and exposes it as an imported target.
#
#   tarvo::openmp   -fopenmp for compiling, Intel's libiomp5 for linking
#   tarvo::mkl      oneMKL single dynamic library (mkl_rt) and headers
#   tarvo::cudss    cuDSS from the nvidia-cudss wheel
#   tarvo::cudart   the shared CUDA runtime
#   (with TARVO_GPU_STANDIN, tarvo::cudss and tarvo::cudart keep the real
#   headers but link the host stand-in library tarvo_gpu_standin instead)
#   tarvo::metis    METIS 5 (32-bit idx_t / real_t)
#   SuiteSparse::CHOLMOD, SuiteSparse::AMD, Eigen3::Eigen, spdlog::spdlog, CUDA::cudart

find_package(Python 3.8 REQUIRED COMPONENTS Interpreter Development.Module)

# Site-packages of the interpreter that builds us: oneMKL, libiomp5 and cuDSS
# come from PyPI wheels installed there.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import sys; print(sys.prefix)"
  OUTPUT_VARIABLE TARVO_PY_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(sysconfig.get_paths()['purelib'])"
  OUTPUT_VARIABLE TARVO_PY_SITE OUTPUT_STRIP_TRAILING_WHITESPACE)

# SuiteSparse 7.x built by scripts/setup.sh into a cache prefix.
if(NOT DEFINED TARVO_SUITESPARSE_PREFIX)
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/setup.sh" --prefix
    OUTPUT_VARIABLE TARVO_SUITESPARSE_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
list(PREPEND CMAKE_PREFIX_PATH "${TARVO_SUITESPARSE_PREFIX}")
find_package(SuiteSparse_config 7 REQUIRED)
find_package(AMD 3 REQUIRED)
find_package(CHOLMOD 5 REQUIRED)

find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(spdlog REQUIRED)
find_package(CUDAToolkit REQUIRED)

# METIS
find_path(METIS_INCLUDE_DIR metis.h REQUIRED)
find_library(METIS_LIBRARY metis REQUIRED)
add_library(tarvo::metis UNKNOWN IMPORTED)
set_target_properties(tarvo::metis PROPERTIES
  IMPORTED_LOCATION "${METIS_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${METIS_INCLUDE_DIR}")

# OpenMP: compile with -fopenmp, link Intel's runtime only (no libgomp), so that
# the ordering and PARDISO share one runtime.
find_library(IOMP5_LIBRARY NAMES iomp5 libiomp5.so
  HINTS "${TARVO_PY_PREFIX}/lib" REQUIRED NO_DEFAULT_PATH)
add_library(tarvo::openmp INTERFACE IMPORTED)
set_target_properties(tarvo::openmp PROPERTIES
  INTERFACE_COMPILE_OPTIONS "$<$<COMPILE_LANGUAGE:CXX>:-fopenmp>"
  INTERFACE_LINK_LIBRARIES "${IOMP5_LIBRARY}")

# oneMKL: the wheel ships libmkl_rt.so.2 without the unversioned link.
find_path(MKL_INCLUDE_DIR mkl_pardiso.h HINTS "${TARVO_PY_PREFIX}/include" REQUIRED)
find_library(MKL_RT_LIBRARY NAMES mkl_rt libmkl_rt.so.2
  HINTS "${TARVO_PY_PREFIX}/lib" REQUIRED)
add_library(tarvo::mkl UNKNOWN IMPORTED)
set_target_properties(tarvo::mkl PROPERTIES
  IMPORTED_LOCATION "${MKL_RT_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${MKL_INCLUDE_DIR}")

# cuDSS from the nvidia-cudss wheel (header and libcudss.so.0).
find_path(CUDSS_INCLUDE_DIR cudss.h
  HINTS "${TARVO_PY_SITE}/nvidia/cu13/include" "${TARVO_PY_SITE}/nvidia/cu12/include"
  REQUIRED)
find_library(CUDSS_LIBRARY NAMES cudss libcudss.so.0
  HINTS "${TARVO_PY_SITE}/nvidia/cu13/lib" "${TARVO_PY_SITE}/nvidia/cu12/lib" REQUIRED)
if(TARVO_GPU_STANDIN)
  add_library(tarvo::cudss INTERFACE IMPORTED)
  set_target_properties(tarvo::cudss PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CUDSS_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES tarvo_gpu_standin)
  add_library(tarvo::cudart INTERFACE IMPORTED)
  set_target_properties(tarvo::cudart PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CUDAToolkit_INCLUDE_DIRS}"
    INTERFACE_COMPILE_DEFINITIONS TARVO_GPU_STANDIN
    INTERFACE_LINK_LIBRARIES tarvo_gpu_standin)
else()
  add_library(tarvo::cudss UNKNOWN IMPORTED)
  set_target_properties(tarvo::cudss PROPERTIES
    IMPORTED_LOCATION "${CUDSS_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${CUDSS_INCLUDE_DIR}")
  add_library(tarvo::cudart INTERFACE IMPORTED)
  set_target_properties(tarvo::cudart PROPERTIES INTERFACE_LINK_LIBRARIES CUDA::cudart)
endif()

# Directories the module and the test programs must find at run time.
get_filename_component(_mkl_dir "${MKL_RT_LIBRARY}" DIRECTORY)
get_filename_component(_iomp_dir "${IOMP5_LIBRARY}" DIRECTORY)
get_filename_component(_cudss_dir "${CUDSS_LIBRARY}" DIRECTORY)
set(TARVO_RUNTIME_RPATH
  "${TARVO_SUITESPARSE_PREFIX}/lib" "${_mkl_dir}" "${_iomp_dir}" "${_cudss_dir}"
  "${CUDAToolkit_LIBRARY_DIR}")
list(REMOVE_DUPLICATES TARVO_RUNTIME_RPATH)
set(CMAKE_BUILD_RPATH ${TARVO_RUNTIME_RPATH})
set(CMAKE_INSTALL_RPATH ${TARVO_RUNTIME_RPATH})
