# pladorn_library(<name> [NO_PCH] [DEPS <targets>...])
# One static library per source folder: every .cpp of the calling folder, so that adding a file
# needs no edit here. The repository root is the include root ("common/mstream.h").
# The library compiles with the precompiled header of its kind (see pladorn_use_pch) unless
# NO_PCH is given: the window library's when it is built on it, else the libraries'.
function(pladorn_library name)
  cmake_parse_arguments(ARG "NO_PCH" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(NOT ARG_NO_PCH)
      pladorn_use_pch(${name} library)
    endif()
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
    pladorn_use_pch(${support_lib} test)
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
    pladorn_use_pch(${target} test)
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

# Precompiled headers. A third to a half of a file's compile was the parsing of the same headers
# from outside the project (Boost's, the toolkit's, GoogleTest's, the standard library's). Each
# kind of target parses them once per build, in the precompiled header of one target that every
# target of the kind reuses: the libraries (pladorn_pch_library), the client's window libraries
# (pladorn_client_ui's own), the tests (pladorn_pch_test) and the tests of windows
# (pladorn_pch_test_toolkit). Only headers from outside the project go in, so that no change of
# ours rebuilds them. A header in them costs every file that uses them the templates that it
# leaves to be instantiated at the end of each file (about 0.8 s for Boost.Date_Time's I/O
# headers), so headers that few files include (those, <future>) stay out. A reused header must
# have been made with the compile options of the file that uses it, which the kinds keep (GCC
# says where one is not used, -Winvalid-pch; clang refuses); a target with options of its own
# takes none (NO_PCH). -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them, which also
# shows a file that does not include what it uses.
set(PLADORN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <filesystem> <functional> <limits> <map> <memory> <mutex>
  <optional> <set> <sstream> <stdexcept> <string> <string_view> <system_error> <thread>
  <utility> <vector>
  <boost/date_time/gregorian/gregorian_types.hpp>
  <boost/date_time/posix_time/posix_time_types.hpp> <boost/format.hpp>)
set(PLADORN_PCH_TOOLKIT_HEADERS
  <wx/app.h> <wx/button.h> <wx/calctrl.h> <wx/checkbox.h> <wx/choice.h> <wx/datetime.h>
  <wx/dialog.h> <wx/event.h> <wx/frame.h> <wx/intl.h> <wx/listbox.h> <wx/listctrl.h> <wx/log.h>
  <wx/menu.h> <wx/msgdlg.h> <wx/notebook.h> <wx/panel.h> <wx/settings.h> <wx/sizer.h>
  <wx/statbox.h> <wx/statline.h> <wx/stattext.h> <wx/string.h> <wx/textctrl.h> <wx/timer.h>
  <wx/utils.h> <wx/valgen.h> <wx/window.h>)
set(PLADORN_PCH_TEST_HEADERS <gtest/gtest.h> <fstream>)

# The target whose precompiled header <kind> ("library" or "test") reuses, for <target>: the
# toolkit's variant when <target> is built on the client's window library.
function(pladorn_pch_owner out target kind)
  pladorn_uses_toolkit(toolkit ${target})
  if(kind STREQUAL "library")
    if(toolkit)
      set(owner pladorn_client_ui)
    else()
      set(owner pladorn_pch_library)
    endif()
  elseif(toolkit)
    set(owner pladorn_pch_test_toolkit)
  else()
    set(owner pladorn_pch_test)
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

# pladorn_use_pch(<target> library|test): <target> compiles with the precompiled header of its
# kind, when its owner exists. The kind is settled at the end of the configuration, when every
# library that <target> links is known.
function(pladorn_use_pch target kind)
  set_property(GLOBAL APPEND PROPERTY PLADORN_PCH_USERS "${target}:${kind}")
endfunction()
function(pladorn_settle_pch)
  get_property(users GLOBAL PROPERTY PLADORN_PCH_USERS)
  foreach(user ${users})
    string(REPLACE ":" ";" user ${user})
    list(GET user 0 target)
    list(GET user 1 kind)
    pladorn_pch_owner(owner ${target} ${kind})
    if(TARGET ${owner} AND NOT owner STREQUAL target)
      target_precompile_headers(${target} REUSE_FROM ${owner})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pladorn_settle_pch)

# pladorn_pch_anchor(<name> <headers>... LIBS <targets>...): a target that only makes a
# precompiled header of <headers>, compiled as a target linking <targets> is.
function(pladorn_pch_anchor name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The anchor of a precompiled header; nothing of its own.\n")
  endif()
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_UNPARSED_ARGUMENTS})
endfunction()

# Whether <target> is, or is built on, the client's window library, and so compiles with the
# toolkit's options: the libraries that <target> links, and those that they pass on to what links
# them, as the options themselves travel.
function(pladorn_uses_toolkit out target)
  set(found FALSE)
  set(queue "")
  if(target STREQUAL "pladorn_client_ui")
    set(found TRUE)
  else()
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(queue ${target} LINK_LIBRARIES)
    endif()
  endif()
  set(seen "")
  while(queue AND NOT found)
    list(POP_FRONT queue item)
    if(item STREQUAL "pladorn_client_ui")
      set(found TRUE)
    elseif(TARGET ${item} AND NOT item IN_LIST seen)
      list(APPEND seen ${item})
      get_target_property(libs ${item} INTERFACE_LINK_LIBRARIES)
      if(libs)
        list(APPEND queue ${libs})
      endif()
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

pladorn_pch_anchor(pladorn_pch_library ${PLADORN_PCH_HEADERS} LIBS Boost::date_time Threads::Threads)
