# Installs the public headers (the umbrella header and the simulator's) and every project header
# they reach through #include "...", all under one folder (include/quorvel/): the headers of src/
# keep their paths below src/, and each #include "x/y.h" between them becomes
# #include "quorvel/x/y.h", so that a host's include path is the prefix's include folder alone.
# Expects QUORVEL_SOURCE_DIR, QUORVEL_HEADER_STAGING (a folder of the build tree) and
# QUORVEL_HEADER_DESTINATION.
set(include_line "^([ \t]*#[ \t]*include[ \t]*\")([^\"]+)(\".*)$")
set(pending "${QUORVEL_SOURCE_DIR}/include/quorvel/quorvel.h"
  "${QUORVEL_SOURCE_DIR}/include/quorvel/simulator.h")
set(seen "")
while(pending)
  list(POP_FRONT pending header)
  list(FIND seen "${header}" known)
  if(NOT known EQUAL -1)
    continue()
  endif()
  list(APPEND seen "${header}")
  file(STRINGS "${header}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "${include_line}" "\\2" included "${line}")
    if(EXISTS "${QUORVEL_SOURCE_DIR}/src/${included}")
      list(APPEND pending "${QUORVEL_SOURCE_DIR}/src/${included}")
    else()
      message(FATAL_ERROR "${header} includes \"${included}\", which is no header of src/")
    endif()
  endforeach()
endwhile()
file(REMOVE_RECURSE "${QUORVEL_HEADER_STAGING}")
foreach(header IN LISTS seen)
  if(header MATCHES "^${QUORVEL_SOURCE_DIR}/include/quorvel/")
    get_filename_component(relative "${header}" NAME)
  else()
    file(RELATIVE_PATH relative "${QUORVEL_SOURCE_DIR}/src" "${header}")
  endif()
  # Line by line, so that nothing but the include lines changes.
  file(READ "${header}" text)
  string(REGEX REPLACE "\n([ \t]*#[ \t]*include[ \t]*\")" "\n\\1quorvel/" text "\n${text}")
  string(SUBSTRING "${text}" 1 -1 text)
  file(WRITE "${QUORVEL_HEADER_STAGING}/${relative}" "${text}")
  get_filename_component(folder "${QUORVEL_HEADER_DESTINATION}/${relative}" DIRECTORY)
  file(INSTALL "${QUORVEL_HEADER_STAGING}/${relative}" DESTINATION "${folder}")
endforeach()
list(LENGTH seen count)
message(STATUS "Installed ${count} headers to ${QUORVEL_HEADER_DESTINATION}")
