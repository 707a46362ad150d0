include_guard(GLOBAL)

# Sources of a folder tree, so that adding a file needs no edit of a list.
function(parlune_collect_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.hpp")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()


# parlune_add_test(NAME name SOURCES ... LIBS ... LABELS unit|integration|gui [ENVIRONMENT k=v ...])
# One GoogleTest executable, its tests registered one by one with CTest. Every test gets the common
# test support (parlune_test_support); the pieces that need more (parlune_test_hub, _models, _x11,
# _quick, ... in tests/CMakeLists.txt) are named in LIBS.
function(parlune_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} parlune_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set(_env "QT_QPA_PLATFORM=offscreen" ${T_ENVIRONMENT})
  # Listing runs the binary at build time; a sanitizer build on a loaded machine starts slowly.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 300
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${_env}")
endfunction()

# parlune_add_benchmark(NAME name SOURCES ... LIBS ...): built always, run only on request
# (ctest -L benchmark).
function(parlune_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  add_test(NAME ${B_NAME} COMMAND ${B_NAME} --benchmark_min_time=0.2)
  set_tests_properties(${B_NAME} PROPERTIES LABELS benchmark)
endfunction()

# Adds every direct and nested sub-folder of `dir` that has its own CMakeLists.txt,
# so that each area owns its list and no shared list needs editing.
function(parlune_add_subfolders dir)
  file(GLOB_RECURSE _lists RELATIVE "${dir}" CONFIGURE_DEPENDS "${dir}/*/CMakeLists.txt")
  list(SORT _lists)
  foreach(_l IN LISTS _lists)
    get_filename_component(_d "${_l}" DIRECTORY)
    add_subdirectory("${dir}/${_d}" "${CMAKE_CURRENT_BINARY_DIR}/${_d}")
  endforeach()
endfunction()

# parlune_add_component(<name> DIR <folder> [RECURSE] [FILES stem...] [EXCLUDE stem...]
#                        [ALSO folder...] [PUBLIC lib...] [PRIVATE lib...])
# One component as a library of the sources of <folder> (relative to the source root; with RECURSE
# its sub-folders too; FILES takes only the named stems, EXCLUDE leaves stems, or sub-folders, out). Its headers are
# linked into a folder of its own under the build tree, and that folder is the only include root
# the component publishes: a source sees the headers of its own component and of the components it
# declares, so an include the wrong way fails to build. ALSO adds the whole of further folders
# that belong to the same component.
function(parlune_add_component name)
  cmake_parse_arguments(C "RECURSE" "DIR" "FILES;EXCLUDE;ALSO;PUBLIC;PRIVATE" ${ARGN})
  set(_dir "${PROJECT_SOURCE_DIR}/${C_DIR}")
  set(_all "")
  if(C_FILES)
    foreach(_stem IN LISTS C_FILES)
      file(GLOB _m CONFIGURE_DEPENDS "${_dir}/${_stem}.hpp" "${_dir}/${_stem}.cpp" "${_dir}/${_stem}.qml")
      if(NOT _m)
        message(FATAL_ERROR "${name}: no ${C_DIR}/${_stem}.hpp or .cpp")
      endif()
      list(APPEND _all ${_m})
    endforeach()
  elseif(C_RECURSE)
    file(GLOB_RECURSE _all CONFIGURE_DEPENDS "${_dir}/*.cpp" "${_dir}/*.hpp")
  else()
    file(GLOB _all CONFIGURE_DEPENDS "${_dir}/*.cpp" "${_dir}/*.hpp")
  endif()
  foreach(_stem IN LISTS C_EXCLUDE)
    list(FILTER _all EXCLUDE REGEX "/${_stem}\\.(cpp|hpp)$")
    # A sub-folder of a RECURSE component that is a component of its own.
    set(_kept "")
    foreach(_f IN LISTS _all)
      string(FIND "${_f}" "${_dir}/${_stem}/" _at)
      if(NOT _at EQUAL 0)
        list(APPEND _kept "${_f}")
      endif()
    endforeach()
    set(_all ${_kept})
  endforeach()
  foreach(_also IN LISTS C_ALSO)
    file(GLOB_RECURSE _m CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${_also}/*.cpp" "${PROJECT_SOURCE_DIR}/${_also}/*.hpp")
    list(APPEND _all ${_m})
  endforeach()

  set(_stage "${CMAKE_BINARY_DIR}/include/${name}")
  file(REMOVE_RECURSE "${_stage}")
  set(_headers ${_all})
  list(FILTER _headers INCLUDE REGEX "\\.hpp$")
  foreach(_h IN LISTS _headers)
    file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_h}")
    get_filename_component(_reldir "${_rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${_stage}/${_reldir}")
    file(CREATE_LINK "${_h}" "${_stage}/${_rel}" SYMBOLIC)
  endforeach()

  set(_srcs ${_all})
  list(FILTER _srcs INCLUDE REGEX "\\.cpp$")
  if(_srcs)
    add_library(${name} STATIC ${_all})
    target_include_directories(${name} PUBLIC "${_stage}")
    target_link_libraries(${name} PUBLIC ${C_PUBLIC} PRIVATE ${C_PRIVATE})
  else()
    add_library(${name} INTERFACE ${_all})
    target_include_directories(${name} INTERFACE "${_stage}")
    target_link_libraries(${name} INTERFACE ${C_PUBLIC} ${C_PRIVATE})
  endif()
  set_property(GLOBAL APPEND PROPERTY PARLUNE_COMPONENTS ${name})
  set_property(GLOBAL PROPERTY PARLUNE_COMPONENT_${name}_DIR "${C_DIR}")
  set_property(GLOBAL PROPERTY PARLUNE_COMPONENT_${name}_PUBLIC "${C_PUBLIC}")
  set_property(GLOBAL PROPERTY PARLUNE_COMPONENT_${name}_PRIVATE "${C_PRIVATE}")
endfunction()

# Writes ${CMAKE_BINARY_DIR}/components.json at the end of configuration: per component its folder
# and its PUBLIC and PRIVATE dependencies on other components (tools/component_graph.py renders it
# into docs/ARCHITECTURE.md). Deferred, because a component may name one declared after it.
function(_parlune_write_components)
  get_property(_names GLOBAL PROPERTY PARLUNE_COMPONENTS)
  set(_json "{}")
  foreach(_n IN LISTS _names)
    get_property(_dir GLOBAL PROPERTY PARLUNE_COMPONENT_${_n}_DIR)
    set(_entry "{}")
    string(JSON _entry SET "${_entry}" folder "\"${_dir}\"")
    foreach(_kind IN ITEMS public private)
      string(TOUPPER "${_kind}" _upper)
      get_property(_deps GLOBAL PROPERTY PARLUNE_COMPONENT_${_n}_${_upper})
      set(_array "[]")
      set(_i 0)
      foreach(_d IN LISTS _deps)
        if(_d IN_LIST _names)
          string(JSON _array SET "${_array}" ${_i} "\"${_d}\"")
          math(EXPR _i "${_i} + 1")
        endif()
      endforeach()
      string(JSON _entry SET "${_entry}" ${_kind} "${_array}")
    endforeach()
    string(JSON _json SET "${_json}" ${_n} "${_entry}")
  endforeach()
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/components.json" CONTENT "${_json}\n" @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _parlune_write_components)
