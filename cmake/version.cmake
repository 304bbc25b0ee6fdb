# The tools' version: the project's, plus `git describe` when built from a checkout. The header is
# rewritten at every build but only when its text changes, so a new commit rebuilds just the files
# that print it.
set(MIRLTS_VERSION_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(mirlts_version
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${MIRLTS_VERSION_DIR}/mirlts_version.h
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/version_header.cmake
  BYPRODUCTS ${MIRLTS_VERSION_DIR}/mirlts_version.h
  VERBATIM)

# mirlts_use_version(TARGET): TARGET includes "mirlts_version.h" (MIRLTS_VERSION).
function(mirlts_use_version target)
  add_dependencies(${target} mirlts_version)
  target_include_directories(${target} PRIVATE ${MIRLTS_VERSION_DIR})
endfunction()
