# Build switches for developers and CI; none of them changes what the library
# computes.
option(QUORVELIN_WERROR "Treat compiler warnings as errors" OFF)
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
