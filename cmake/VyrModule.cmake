# vyr_module(<name> [DIR <folder>] [PUBLIC <deps>...] [PRIVATE <deps>...])
#
# One static library per module folder, its headers beside its sources. A
# module's headers are included as "<name>/<file>.hpp", and only modules it
# links can be found that way: each module publishes a directory holding one
# link, <build>/include/<name>/<name> -> <folder>, so an include that runs
# against the declared dependencies fails to compile.
function(vyr_module name)
  cmake_parse_arguments(M "" "DIR" "PUBLIC;PRIVATE" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  set(include_root ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${M_DIR} ${include_root}/${name} SYMBOLIC)
  add_library(vyr_${name} STATIC ${sources})
  target_include_directories(vyr_${name} PUBLIC ${include_root})
  target_link_libraries(vyr_${name} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
endfunction()
