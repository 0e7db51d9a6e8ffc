# vyr_module(<name> [DIR <folder>] [INCLUDE_AS <root>] [SOURCES <files>...]
#            [PUBLIC <deps>...] [PRIVATE <deps>...])
#
# One static library per module folder, its headers beside its sources. A
# module's headers are included as "<name>/<file>.hpp", and only modules it
# links can be found that way: each module publishes a directory holding one
# link, <build>/include/<name>/<name> -> <folder>, so an include that runs
# against the declared dependencies fails to compile. An include that climbs
# out of its folder ("../") would reach around those roots, so every module
# waits for the check below, and the build fails on such an include.
#
# The session's module targets share one folder and its root ("session/"):
# they name it with DIR and INCLUDE_AS and list their SOURCES, and the check
# below keeps their includes within the core and their own folder.
#
# Link a dependency PUBLIC only when the module's own headers include it;
# what only its sources use is PRIVATE, so it stays out of its dependents'
# reach.
set(VYR_INCLUDE_RULES_ROOTS ${PROJECT_SOURCE_DIR}/protocol ${PROJECT_SOURCE_DIR}/server
    ${PROJECT_SOURCE_DIR}/bench ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/tests)
set(VYR_INCLUDE_RULES_GLOBS)
foreach(root IN LISTS VYR_INCLUDE_RULES_ROOTS)
  list(APPEND VYR_INCLUDE_RULES_GLOBS ${root}/*.hpp ${root}/*.cpp ${root}/*.h ${root}/*.cc)
endforeach()
file(GLOB_RECURSE VYR_INCLUDE_RULES_SOURCES CONFIGURE_DEPENDS ${VYR_INCLUDE_RULES_GLOBS})
set(VYR_INCLUDE_RULES_STAMP ${PROJECT_BINARY_DIR}/include_rules.stamp)
add_custom_command(
  OUTPUT ${VYR_INCLUDE_RULES_STAMP}
  COMMAND ${CMAKE_COMMAND} "-DROOTS=${VYR_INCLUDE_RULES_ROOTS}" -DSTAMP=${VYR_INCLUDE_RULES_STAMP}
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
  DEPENDS ${VYR_INCLUDE_RULES_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
  COMMENT "Checking that no include climbs out of its folder"
  VERBATIM)
add_custom_target(vyr_include_rules DEPENDS ${VYR_INCLUDE_RULES_STAMP})

function(vyr_module name)
  cmake_parse_arguments(M "" "DIR;INCLUDE_AS" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endif()
  if(NOT M_INCLUDE_AS)
    set(M_INCLUDE_AS ${name})
  endif()
  if(DEFINED M_SOURCES)
    set(sources ${M_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  endif()
  set(include_root ${PROJECT_BINARY_DIR}/include/${M_INCLUDE_AS})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${M_DIR} ${include_root}/${M_INCLUDE_AS} SYMBOLIC)
  add_library(vyr_${name} STATIC ${sources})
  target_include_directories(vyr_${name} PUBLIC ${include_root})
  target_link_libraries(vyr_${name} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
  add_dependencies(vyr_${name} vyr_include_rules)
endfunction()
