# TARVO_SANITIZE: builds the C++ libraries and the C++ tests with
# AddressSanitizer and UndefinedBehaviorSanitizer. Every finding ends the
# program with an error (no recovery from undefined behaviour), so a finding
# fails the test that met it. Only host code compiled by the C/C++ compiler is
# instrumented; sources compiled by nvcc are left as they are. The tests need
# no sanitizer options or suppressions: `ctest` in the build folder runs them.
option(TARVO_SANITIZE "Build the C++ libraries and tests with ASan and UBSan" OFF)

if(TARVO_SANITIZE)
  if(TARVO_BUILD_PYTHON)
    message(FATAL_ERROR
      "TARVO_SANITIZE instruments the C++ libraries and tests only; "
      "configure with -DTARVO_BUILD_PYTHON=OFF")
  endif()
  set(TARVO_SANITIZE_FLAGS
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${TARVO_SANITIZE_FLAGS}>")
  add_link_options("$<$<LINK_LANGUAGE:C,CXX>:${TARVO_SANITIZE_FLAGS}>")
endif()
