# Run by cpack once every component is staged in a folder of its own and
# before the packages are built from them (CPACK_PRE_BUILD_SCRIPTS). The
# shared library's run-time files (libquorvelin.so.0 and the file it names)
# are installed with the component c, so that cmake --install --component c
# gives a developer the whole library; for Debian they move to the component
# runtime, as a source package's .install files share one installed tree
# among its packages. The link libquorvelin.so stays with the development
# files.
set(from "${CPACK_TEMPORARY_DIRECTORY}/c")
set(to "${CPACK_TEMPORARY_DIRECTORY}/runtime")
file(GLOB_RECURSE moved LIST_DIRECTORIES false RELATIVE "${from}" "${from}/libquorvelin.so.*")
if(NOT moved OR NOT IS_DIRECTORY "${to}")
  message(FATAL_ERROR "PackagingSplit: no libquorvelin.so.* in ${from}, or no folder ${to}")
endif()
foreach(file IN LISTS moved)
  get_filename_component(folder "${file}" DIRECTORY)
  file(MAKE_DIRECTORY "${to}/${folder}")
  file(RENAME "${from}/${file}" "${to}/${file}")
endforeach()
