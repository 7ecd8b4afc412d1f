# zor_library(<name> [DEPS ...] [PRIVATE_DEPS ...])
#   A static library from every .cc under src/; public headers live under include/.
function(zor_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  if(NOT sources)
    # Not started yet: headers only, so that dependents still configure.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# zor_tests(<library> [DEPS ...])
#   One GoogleTest program per library from every .cc under tests/ (test support code
#   included), each TEST registered with CTest on its own.
function(zor_tests library)
  if(NOT ZOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cc)
  if(NOT sources)
    return()
  endif()
  set(exe ${library}-tests)
  add_executable(${exe} ${sources})
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                            ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${exe} PRIVATE ${library} ${ARG_DEPS} GTest::gtest GTest::gtest_main
                                       GTest::gmock)
  # Test code needs no speed of its own, and optimising its coroutine-heavy bodies (under the
  # sanitizers above all) is most of what building the tests costs; the libraries under test keep
  # the build's level, so the tests exercise the code as it ships. A Debug build stays at -O0.
  target_compile_options(${exe} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
  # CTest starts the program once per test. As a position-independent executable it would first
  # apply millions of relocations (the sanitizers' metadata is mostly pointers), every start.
  target_link_options(${exe} PRIVATE -no-pie)
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
