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

# The session's modules share one include root, so their rules are checked
# here: the core's target (core/ and every *_store or *_rules file) includes
# only the core's target; a module's operations include the core's target and
# their own folder; only the folder's top (the umbrella) includes across.
function(vyr_session_part file out)
  if(file MATCHES "^([a-z_]+)/[a-z_0-9]+_(store|rules)\\.(hpp|cpp)$" OR file MATCHES "^core/")
    set(${out} core PARENT_SCOPE)
  elseif(file MATCHES "^([a-z_]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} top PARENT_SCOPE)
  endif()
endfunction()
set(crossings "")
foreach(root IN LISTS ROOTS)
  set(session_dir ${root}/session)
  if(NOT IS_DIRECTORY ${session_dir})
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE ${session_dir} ${session_dir}/*.hpp ${session_dir}/*.cpp)
  foreach(source IN LISTS sources)
    vyr_session_part(${source} from)
    if(from STREQUAL "top")
      continue()
    endif()
    file(STRINGS ${session_dir}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"session/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^\"]*\"session/([^\"]*)\".*$" "\\1" included "${line}")
      vyr_session_part(${included} to)
      if(NOT to STREQUAL "core" AND NOT to STREQUAL from)
        string(APPEND crossings "\n  session/${source} (${from}) includes session/${included} (${to})")
      endif()
    endforeach()
  endforeach()
endforeach()
if(crossings)
  message(FATAL_ERROR "a session module includes another module's operations; move what both need into the "
                      "core or what spans them to the folder's top:${crossings}")
endif()
file(TOUCH ${STAMP})
