# Debian packages: the run-time library (libquorvelin0), its development
# files (libquorvelin-dev), the tool with its service (quorvelin) and the
# PostgreSQL extension. Configure with -DCMAKE_INSTALL_PREFIX=/usr, build,
# then run cpack -G DEB in the build folder (scripts/package.sh does all
# three). Dependencies on other packages are found by dpkg-shlibdeps from
# what each file links, plus the ones between these packages.
set(CPACK_PACKAGE_NAME quorvelin)
set(CPACK_PACKAGE_VENDOR "The Quorvelin developers")
set(CPACK_PACKAGE_CONTACT "The Quorvelin developers <quorvelin@localhost>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/quorvelin")
# The settings of the service lie in /etc, outside the prefix: staged under
# DESTDIR, absolute destinations land in the package as they should.
set(CPACK_SET_DESTDIR ON)
# Read by cpack: the first before it starts (each package's own summary), the
# second once the components are staged (the library's run-time files moved
# to their package).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackagingConfig.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackagingSplit.cmake)
# The python component is left out: pip installs the modules (the companion,
# one stable-ABI file, into Debian 12's own Python 3.11 as well); see
# doc/python.md.
set(CPACK_COMPONENTS_ALL runtime c cli service)

# Debian names a shared library's package after its SONAME, so that two
# incompatible versions can be installed side by side. Its shlibs file gives
# every package linked with the library (by dpkg-shlibdeps) a dependency on
# this version or a later one of the same SONAME, whose functions keep their
# meaning (README, "Compatibility"). The library's files are installed with
# the component c; PackagingSplit.cmake moves them here.
set(library_package libquorvelin${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${library_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "fuzzy hashing library: run-time files\n"
    "The shared library libquorvelin.so.0 computes fingerprints of files and\n"
    "data, similar for inputs that share most of their content after\n"
    "insertions, deletions or moves, and scores two of them from 0 to 100. A\n"
    "code fingerprint compares x86 executables by their instructions.\n"
    "This package holds what programs linked with the library need to run.")

set(CPACK_DEBIAN_C_PACKAGE_NAME libquorvelin-dev)
set(CPACK_DEBIAN_C_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_C_PACKAGE_DEPENDS "${library_package} (= ${PROJECT_VERSION})")
string(CONCAT CPACK_COMPONENT_C_DESCRIPTION
    "fuzzy hashing library: development files\n"
    "The header quorvelin.h of the library's C interface (the hf_ functions),\n"
    "the link libquorvelin.so, a pkg-config file and a CMake package\n"
    "(find_package(quorvelin), target quorvelin::quorvelin), to build\n"
    "programs that hash and compare files with libquorvelin.")

# The tool and its service are two install components, so that
# cmake --install --component cli stays within the prefix given; cpack
# stages both into one package, the group's.
set(CPACK_COMPONENT_CLI_GROUP tool)
set(CPACK_COMPONENT_SERVICE_GROUP tool)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME quorvelin)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
# adduser makes the service's user (postinst).
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS adduser)
string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
    "fuzzy hashing tool and search service\n"
    "The command-line tool quorvelin hashes files and folders into stores of\n"
    "fingerprints, compares files, finds the known files similar to new ones,\n"
    "and clusters them. quorvelin serve answers the same searches over HTTP:\n"
    "a JSON API and a search page. The package holds the tool, its manual page\n"
    "and bash completion, and a systemd unit to run the search service as the\n"
    "user quorvelin, installed disabled, with its settings in\n"
    "/etc/default/quorvelin.")

if(QUORVELIN_POSTGRES_BUILT)
  list(APPEND CPACK_COMPONENTS_ALL postgres)
  set(CPACK_DEBIAN_POSTGRES_PACKAGE_NAME postgresql-${QUORVELIN_PG_MAJOR}-quorvelin)
  set(CPACK_DEBIAN_POSTGRES_PACKAGE_SECTION database)
  # dpkg-shlibdeps cannot see the shlibs of a package not yet installed: the
  # extension's dependencies are named here instead, the library's as its
  # shlibs file would give it.
  set(CPACK_DEBIAN_POSTGRES_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_POSTGRES_PACKAGE_DEPENDS
      "postgresql-${QUORVELIN_PG_MAJOR}, ${library_package} (>= ${PROJECT_VERSION}), libc6")
  string(CONCAT CPACK_COMPONENT_POSTGRES_DESCRIPTION
      "fuzzy hashing functions for PostgreSQL ${QUORVELIN_PG_MAJOR}\n"
      "The extension quorvelin (CREATE EXTENSION quorvelin) hashes bytea values\n"
      "and compares fingerprints in SQL: qv_hash, qv_compare, and the banded\n"
      "fingerprints with their index keys and match functions, to search a\n"
      "table of fingerprints for the rows similar to a new one.")
endif()

# Each package carries the licence where Debian keeps it.
foreach(component runtime c cli postgres)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  if(component STREQUAL "cli")
    set(package ${CPACK_DEBIAN_TOOL_PACKAGE_NAME})
  endif()
  if(package)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
            RENAME copyright COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

# The search service as a systemd unit, with its settings (a conffile) and
# the maintainer scripts that make its user and state folder.
if(TARGET quorvelin_cli)
  set(QUORVELIN_SERVICE_SETTINGS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/quorvelin)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/quorvelin.service.in
                 ${PROJECT_BINARY_DIR}/packaging/quorvelin.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/quorvelin.service DESTINATION lib/systemd/system
          COMPONENT service EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/quorvelin.default
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME quorvelin COMPONENT service EXCLUDE_FROM_ALL)
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${QUORVELIN_SERVICE_SETTINGS}\n")
  set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
      ${PROJECT_BINARY_DIR}/packaging/conffiles ${PROJECT_SOURCE_DIR}/packaging/debian/quorvelin/postinst
      ${PROJECT_SOURCE_DIR}/packaging/debian/quorvelin/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/quorvelin/postrm)
  set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
