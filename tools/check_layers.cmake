# The source folders are layers, lowest first: a file may include headers of
# its own folder and of the folders below it, never of one above. Run as
#   cmake -DKV_SOURCE_DIR=<source tree> -P tools/check_layers.cmake
# it names every include that climbs and fails when there is one.
set(layers mrc host kernels driver)
if(NOT KV_SOURCE_DIR)
  get_filename_component(KV_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

set(climbs 0)
list(LENGTH layers count)
math(EXPR last "${count} - 1")
foreach(level RANGE ${last})
  list(GET layers ${level} folder)
  file(GLOB_RECURSE files "${KV_SOURCE_DIR}/${folder}/*.h" "${KV_SOURCE_DIR}/${folder}/*.cpp")
  foreach(file ${files})
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([a-z_]+)/.*" "\\1" target "${line}")
      list(FIND layers "${target}" target_level)
      if(target_level GREATER level)
        file(RELATIVE_PATH name "${KV_SOURCE_DIR}" "${file}")
        message("${name}: ${line}: ${folder}/ may not include from ${target}/")
        math(EXPR climbs "${climbs} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(climbs GREATER 0)
  string(REPLACE ";" ", " order "${layers}")
  message(FATAL_ERROR "${climbs} include(s) climb the layers (${order}, lowest first)")
endif()
