# The PostgreSQL extension built with PGXS against this build's library, so
# that `cmake --install --component postgres` and the Debian package carry it.
# The extension's own makefile stays the one description of what it is made
# of; this runs it with the library's flags in place of pkg-config's.
find_program(QUORVELIN_PG_CONFIG NAMES pg_config PATHS /usr/lib/postgresql/15/bin NO_DEFAULT_PATH)
find_program(QUORVELIN_PG_CONFIG NAMES pg_config)
if(NOT QUORVELIN_PG_CONFIG)
  if(QUORVELIN_POSTGRES STREQUAL "ON")
    message(FATAL_ERROR "QUORVELIN_POSTGRES is ON but no pg_config was found (apt-get install postgresql-server-dev-15)")
  endif()
  return()
endif()
execute_process(COMMAND ${QUORVELIN_PG_CONFIG} --pkglibdir OUTPUT_VARIABLE pg_pkglibdir OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${QUORVELIN_PG_CONFIG} --sharedir OUTPUT_VARIABLE pg_sharedir OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${QUORVELIN_PG_CONFIG} --pgxs OUTPUT_VARIABLE pg_pgxs OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${QUORVELIN_PG_CONFIG} --version OUTPUT_VARIABLE pg_version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${pg_pgxs}")
  if(QUORVELIN_POSTGRES STREQUAL "ON")
    message(FATAL_ERROR "${QUORVELIN_PG_CONFIG} has no PGXS (apt-get install postgresql-server-dev-15)")
  endif()
  return()
endif()
string(REGEX MATCH "[0-9]+" QUORVELIN_PG_MAJOR "${pg_version}")
message(STATUS "PostgreSQL extension: built for ${pg_version}")

# Installed below the prefix where the server's own folders lie below /usr,
# so that a package (prefix /usr) puts the files where the server looks.
string(REGEX REPLACE "^/usr/" "" pg_pkglib_under_prefix "${pg_pkglibdir}")
string(REGEX REPLACE "^/usr/" "" pg_share_under_prefix "${pg_sharedir}")

set(pg_build ${PROJECT_BINARY_DIR}/postgres)
file(MAKE_DIRECTORY ${pg_build})
file(GLOB pg_scripts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/postgres/quorvelin--*.sql)
add_custom_command(
  OUTPUT ${pg_build}/quorvelin.so
  COMMAND make -s -C ${pg_build} -f ${PROJECT_SOURCE_DIR}/postgres/Makefile
          PG_CONFIG=${QUORVELIN_PG_CONFIG} with_llvm=no
          QUORVELIN_LIBDIR=$<TARGET_FILE_DIR:quorvelin>
          "PG_CPPFLAGS=-I${PROJECT_BINARY_DIR}/include"
          "SHLIB_LINK=-L$<TARGET_FILE_DIR:quorvelin> -lquorvelin"
  DEPENDS quorvelin ${PROJECT_SOURCE_DIR}/postgres/quorvelin.c ${PROJECT_SOURCE_DIR}/postgres/Makefile
  COMMENT "Building the PostgreSQL extension with PGXS"
  VERBATIM)
add_custom_target(quorvelin_postgres ALL DEPENDS ${pg_build}/quorvelin.so)
install(FILES ${pg_build}/quorvelin.so DESTINATION ${pg_pkglib_under_prefix} COMPONENT postgres)
install(FILES ${PROJECT_SOURCE_DIR}/postgres/quorvelin.control ${pg_scripts}
        DESTINATION ${pg_share_under_prefix}/extension COMPONENT postgres)
set(QUORVELIN_POSTGRES_BUILT ON)
