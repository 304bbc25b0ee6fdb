# `make install` (or `cmake --install build`): the two tools and their manual pages.
foreach(_tool mirlts-host mirltsctl mirlts-agent)
  if(TARGET ${_tool})
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
file(GLOB _man_pages ${CMAKE_SOURCE_DIR}/docs/man/*.[1-9])
foreach(_page ${_man_pages})
  string(REGEX MATCH "[1-9]$" _section ${_page})
  install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endforeach()

# One manifest across installs: an install under another prefix, or of fewer files, would otherwise
# replace the list an uninstall reads. What the last one names and is still there stays in it.
install(CODE "
  set(_earlier_manifest [[${CMAKE_BINARY_DIR}/install_manifest.txt]])
  if(EXISTS \"\${_earlier_manifest}\")
    file(STRINGS \"\${_earlier_manifest}\" _earlier)
    foreach(_file IN LISTS _earlier)
      if(EXISTS \"\$ENV{DESTDIR}\${_file}\" OR IS_SYMLINK \"\$ENV{DESTDIR}\${_file}\")
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_file}\")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES CMAKE_INSTALL_MANIFEST_FILES)
  list(SORT CMAKE_INSTALL_MANIFEST_FILES)
")
