# cmake -DROOTS=<dir;dir...> -DSTAMP=<file> -P CheckIncludes.cmake
#
# Fails when a source under ROOTS includes a path that climbs out of its
# folder ("../"): such an include reaches a module's files without linking
# the module, around the include roots of cmake/VyrModule.cmake. Touches
# STAMP when every include is clean.
set(offenders "")
foreach(root IN LISTS ROOTS)
  file(GLOB_RECURSE sources ${root}/*.hpp ${root}/*.cpp ${root}/*.h ${root}/*.cc)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      string(APPEND offenders "\n  ${source}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(offenders)
  message(FATAL_ERROR "an include climbs out of its folder with \"../\"; include it as "
                      "\"<module>/<file>.hpp\" from a module this one links:${offenders}")
endif()
file(TOUCH ${STAMP})
