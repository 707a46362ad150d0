include_guard(GLOBAL)

# Sources of a folder tree, so that adding a file needs no edit of a list.
function(parlune_collect_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.hpp")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# parlune_add_test(NAME name SOURCES ... LIBS ... LABELS unit|integration|gui [ENVIRONMENT k=v ...])
# One GoogleTest executable, its tests registered one by one with CTest.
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
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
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

# parlune_add_layer(NAME platform_x LIBS ...): one Platform layer as a static library of
# every source in the calling folder (an interface library while the folder has none).
function(parlune_add_layer)
  cmake_parse_arguments(L "" "NAME" "LIBS" ${ARGN})
  parlune_collect_sources(_srcs "${CMAKE_CURRENT_SOURCE_DIR}")
  list(FILTER _srcs INCLUDE REGEX "\\.cpp$")
  if(_srcs)
    parlune_collect_sources(_all "${CMAKE_CURRENT_SOURCE_DIR}")
    add_library(${L_NAME} STATIC ${_all})
    target_include_directories(${L_NAME} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${L_NAME} PUBLIC ${L_LIBS})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${L_NAME} INTERFACE ${L_LIBS})
  endif()
endfunction()
