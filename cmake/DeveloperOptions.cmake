# Build switches for developers and CI; none of them changes what the library
# computes.
option(QUORVELIN_WERROR "Treat compiler warnings as errors" OFF)
# Fault-injection hooks the tests steer through the environment (a file held
# between its mapping and its reading); release builds leave them out.
option(QUORVELIN_TEST_HOOKS "Compile the tests' fault-injection hooks in" OFF)
set(QUORVELIN_SANITIZE "" CACHE STRING
    "Sanitizers to build with: address,undefined or thread (empty for none)")

add_compile_options(-Wall -Wextra)
if(QUORVELIN_WERROR)
  add_compile_options(-Werror)
endif()

# Fingerprints and scores are defined by float32 operations in a fixed order;
# contracting a multiply and an add into one FMA would change their bits.
add_compile_options(-ffp-contract=off)

if(QUORVELIN_SANITIZE)
  add_compile_options(-fsanitize=${QUORVELIN_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QUORVELIN_SANITIZE})
endif()

# libFuzzer binaries (fuzz/). Every object of such a build, the engine's
# above all, carries the coverage instrumentation and the sanitizers: the
# fuzzer can only steer by code it sees. Only the fuzzer binaries link
# libFuzzer itself (fuzz/CMakeLists.txt).
option(QUORVELIN_FUZZ "Build libFuzzer binaries (needs clang 15 or later)" OFF)
if(QUORVELIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    message(FATAL_ERROR "QUORVELIN_FUZZ needs clang 15 or later (std::source_location); see fuzz/README.md")
  endif()
  if(QUORVELIN_SANITIZE)
    message(FATAL_ERROR "QUORVELIN_FUZZ brings its own sanitizers; leave QUORVELIN_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
