# Debian packages of the library (with its development files), the tool and
# the PostgreSQL extension: configure with -DCMAKE_INSTALL_PREFIX=/usr, build,
# then run cpack -G DEB in the build folder (scripts/package.sh does all
# three). Dependencies on other packages are found by dpkg-shlibdeps from
# what each file links, plus the ones between these packages.
set(CPACK_PACKAGE_NAME quorvelin)
set(CPACK_PACKAGE_VENDOR "The Quorvelin developers")
set(CPACK_PACKAGE_CONTACT "The Quorvelin developers <quorvelin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/quorvelin")
# The python component is left out: pip installs the modules (the companion,
# one stable-ABI file, into Debian 12's own Python 3.11 as well); see
# doc/python.md.
set(CPACK_COMPONENTS_ALL c cli)

set(CPACK_DEBIAN_C_PACKAGE_NAME libquorvelin-dev)
set(CPACK_DEBIAN_C_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_C_DESCRIPTION
    "fuzzy hashing library: shared library and development files\n The C library libquorvelin.so, its header quorvelin.h, pkg-config and CMake\n package files. Fingerprints score 0 to 100 and stay high when inputs share\n most of their content after insertions, deletions or moves.")
set(CPACK_DEBIAN_C_PACKAGE_PROVIDES "libquorvelin${PROJECT_VERSION_MAJOR}")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME quorvelin)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "fuzzy hashing tool: hash, compare, match and cluster files\n The command-line tool quorvelin with its manual page and bash completion.")

if(QUORVELIN_POSTGRES_BUILT)
  list(APPEND CPACK_COMPONENTS_ALL postgres)
  set(CPACK_DEBIAN_POSTGRES_PACKAGE_NAME postgresql-${QUORVELIN_PG_MAJOR}-quorvelin)
  set(CPACK_DEBIAN_POSTGRES_PACKAGE_SECTION database)
  # dpkg-shlibdeps cannot see the library of a package not yet installed:
  # the extension's dependencies are named here instead.
  set(CPACK_DEBIAN_POSTGRES_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_POSTGRES_PACKAGE_DEPENDS "postgresql-${QUORVELIN_PG_MAJOR}, libquorvelin-dev (= ${PROJECT_VERSION}), libc6")
  set(CPACK_COMPONENT_POSTGRES_DESCRIPTION
      "fuzzy hashing functions for PostgreSQL ${QUORVELIN_PG_MAJOR}\n The extension quorvelin: qv_hash, qv_compare and the banded search functions.")
endif()
# Each package carries the licence where Debian keeps it.
foreach(component c cli postgres)
  string(TOUPPER ${component} upper)
  if(DEFINED CPACK_DEBIAN_${upper}_PACKAGE_NAME)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
            RENAME copyright COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()
include(CPack)
