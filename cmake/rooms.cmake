# A room is a folder of the tree and a target of the build. It includes its own headers and those of
# the rooms it declares ("sim/net_host.h"), and nothing else: each room's include directory holds just
# one link, named after the folder, to that folder, so an include of an undeclared room finds no file
# and the build fails. Dependencies are public, so a room's header may include its dependencies'.
#
#   mirlts_room(NAME DIR [DEPS...] [EXCLUDE FILE...])
#
# DEPS are rooms or any other target (Threads::Threads, PkgConfig::...). A room with sources is a
# static library of DIR/*.cpp but the EXCLUDE ones (a tool's main), one without is an interface
# library. Every room is checked against
# its declared rooms by the `room_includes` test too, which names the offending include.
set_property(GLOBAL PROPERTY MIRLTS_ROOMS "")

function(mirlts_room_include_dir name dir out)
  get_filename_component(_folder ${dir} NAME)
  set(_inc ${CMAKE_BINARY_DIR}/rooms/${name})
  if(NOT IS_SYMLINK ${_inc}/${_folder})
    file(MAKE_DIRECTORY ${_inc})
    file(CREATE_LINK ${dir} ${_inc}/${_folder} SYMBOLIC)
  endif()
  set(${out} ${_inc} PARENT_SCOPE)
endfunction()

# Records a room for the include check: its folder and the rooms it declares.
function(mirlts_room_record name dir)
  set(_rooms "")
  foreach(_dep ${ARGN})
    if(NOT _dep MATCHES "::")
      list(APPEND _rooms ${_dep})
    endif()
  endforeach()
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REPLACE ";" "," _rooms "${_rooms}")
  set_property(GLOBAL APPEND PROPERTY MIRLTS_ROOMS "${name}=${_rel}=${_rooms}")
endfunction()

function(mirlts_room name dir)
  cmake_parse_arguments(PARSE_ARGV 2 _r "" "" "EXCLUDE")
  set(_deps ${_r_UNPARSED_ARGUMENTS})
  get_filename_component(dir ${dir} ABSOLUTE)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(_x ${_r_EXCLUDE})
    list(REMOVE_ITEM _srcs ${dir}/${_x})
  endforeach()
  mirlts_room_include_dir(${name} ${dir} _inc)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${_inc})
    target_link_libraries(${name} PUBLIC ${_deps})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${_inc})
    target_link_libraries(${name} INTERFACE ${_deps})
  endif()
  mirlts_room_record(${name} ${dir} ${_deps})
endfunction()

# mirlts_room_depends(NAME DEPS...): more dependencies of a room declared already, for those that
# exist only in some builds (the real host's backend).
function(mirlts_room_depends name)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
  get_property(_rooms GLOBAL PROPERTY MIRLTS_ROOMS)
  set(_out "")
  foreach(_r ${_rooms})
    if(_r MATCHES "^${name}=([^=]*)=(.*)$")
      set(_folder "${CMAKE_MATCH_1}")
      set(_deps "${CMAKE_MATCH_2}")
      foreach(_dep ${ARGN})
        if(NOT _dep MATCHES "::")
          if(_deps STREQUAL "")
            set(_deps "${_dep}")
          else()
            set(_deps "${_deps},${_dep}")
          endif()
        endif()
      endforeach()
      set(_r "${name}=${_folder}=${_deps}")
    endif()
    list(APPEND _out "${_r}")
  endforeach()
  set_property(GLOBAL PROPERTY MIRLTS_ROOMS "${_out}")
endfunction()

# Writes the rooms and their declared dependencies for the include check; call once, after every room.
function(mirlts_rooms_write out)
  get_property(_rooms GLOBAL PROPERTY MIRLTS_ROOMS)
  string(REPLACE ";" "\n" _text "${_rooms}")
  file(GENERATE OUTPUT ${out} CONTENT "${_text}\n")
endfunction()

# mirlts_test_suite(NAME DIR LIBS...): one gtest binary per folder, every test
# in a process of its own so each gets a fresh stand-in.
function(mirlts_test_suite name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  foreach(_lib ${ARGN})
    if(NOT TARGET ${_lib})
      message(STATUS "${name} not built: it needs ${_lib}")
      return()
    endif()
  endforeach()
  add_executable(${name} ${_srcs})
  # Tests may reach the stand-in's internals and any room.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/src)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Sanitized builds run several times slower: the socket server's bulk-reply test alone took over
  # two minutes in the Debug AddressSanitizer build.
  if(MIRLTS_ASAN OR MIRLTS_TSAN)
    set(_timeout 600)
  else()
    set(_timeout 120)
  endif()
  # A suite that runs real processes and traffic beside itself says how many cores a test takes
  # (MIRLTS_TEST_PROCESSORS), so a parallel ctest does not pile them onto the machine at once.
  set(_props TIMEOUT ${_timeout})
  if(MIRLTS_TEST_PROCESSORS)
    list(APPEND _props PROCESSORS ${MIRLTS_TEST_PROCESSORS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()
