# pladorn_library(<name> [DEPS <targets>...])
# One static library per source folder: every .cpp of the calling folder, so that adding a file
# needs no edit here. The repository root is the include root ("common/mstream.h").
function(pladorn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Test code itself needs no optimisation (the code under test is built as configured), and
# optimising the many small template instantiations of the test framework is most of the
# build's time; -O0 comes last on the command line, so it wins.
set(PLADORN_TEST_COMPILE_OPTIONS -O0)

# pladorn_tests(DEPS <targets>... [THREADED ALL | THREADED <names>...])
# Turns every *_test.cpp of the calling folder into its own executable and CTest entry, named
# after its folder and file (tests/common/stream_test.cpp -> common.stream). A test file that
# needs a display ends in _gui_test.cpp and runs under the X server that scripts/test provides,
# with the toolkit started by the client's GUI test main; its entry has the label "gui". The
# tests named after THREADED (the file name without _test.cpp, or ALL for the whole folder)
# run code on more than one thread and get the label "threaded", which picks them for the
# ThreadSanitizer run.
# The folder's other .cpp files (fakes, fixtures) are compiled once into a support library that
# every test of the folder links.
function(pladorn_tests)
  cmake_parse_arguments(ARG "" "" "DEPS;THREADED" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "." prefix "${rel}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER support EXCLUDE REGEX "_test\\.cpp$")
  set(support_lib "")
  if(support)
    set(support_lib testsupport.${prefix})
    add_library(${support_lib} STATIC ${support})
    target_include_directories(${support_lib} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${support_lib} PUBLIC ${ARG_DEPS} GTest::gmock GTest::gtest)
    target_compile_options(${support_lib} PRIVATE ${PLADORN_TEST_COMPILE_OPTIONS})
  endif()
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" base ${base})
    set(target test.${prefix}.${base})
    add_executable(${target} ${src})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${PLADORN_TEST_COMPILE_OPTIONS})
    # A test of windows starts the toolkit in its own main (tests/client/gui_test_main.cpp).
    if(base MATCHES "_gui$" AND TARGET pladorn_gui_test_main)
      target_link_libraries(${target} PRIVATE ${support_lib} ${ARG_DEPS} pladorn_gui_test_main
                            GTest::gmock GTest::gtest)
    else()
      target_link_libraries(${target} PRIVATE ${support_lib} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    endif()
    add_test(NAME ${prefix}.${base} COMMAND ${target})
    set_tests_properties(${prefix}.${base} PROPERTIES
      ENVIRONMENT "PLADORN_TEST_BIN=${CMAKE_BINARY_DIR}/bin;PLADORN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      TIMEOUT 300)
    set(labels "")
    if(base MATCHES "_gui$")
      list(APPEND labels gui)
    endif()
    if("ALL" IN_LIST ARG_THREADED OR base IN_LIST ARG_THREADED)
      list(APPEND labels threaded)
    endif()
    if(labels)
      set_tests_properties(${prefix}.${base} PROPERTIES LABELS "${labels}")
    endif()
  endforeach()
endfunction()
