# Writes a C++ source that holds every file under RESOURCES_DIR, byte for byte, so that the
# library carries the framework's resources itself and needs no folder fixed when it was built.
# Expects RESOURCES_DIR and OUTPUT.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${RESOURCES_DIR}" "${RESOURCES_DIR}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(relative IN LISTS files)
  file(READ "${RESOURCES_DIR}/${relative}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  endif()
  string(APPEND arrays "constexpr unsigned char file${index}[] = {\n    ${bytes}};\n")
  string(APPEND entries "    {\"${relative}\", file${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "no resources under ${RESOURCES_DIR}")
endif()
set(text "// Generated from the resources folder when the library is built; do not edit.
#include \"platform/bundle/BuiltInResources.h\"

namespace quorvel::platform {
namespace {

${arrays}
constexpr BuiltInResource resources[] = {
${entries}};

}  // namespace

std::span<const BuiltInResource> builtInResources() {
    return resources;
}

}  // namespace quorvel::platform
")
# Written only when it changed, so that an unchanged resource set rebuilds nothing.
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
