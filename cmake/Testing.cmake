# GoogleTest from Debian's sources (/usr/src/googletest), built in each tree.
enable_testing()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
# GoogleTest looks for Python only for its own tests, which are not built here; the search starts
# the interpreter several times (through a version manager's shim, on some machines), which took
# seconds of every fresh configure.
set(CMAKE_DISABLE_FIND_PACKAGE_Python ON)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
unset(CMAKE_DISABLE_FIND_PACKAGE_Python)

# velmora_add_test(name SOURCES a.cpp b.cpp LIBS x y [LABELS l] [TIMEOUT s] [COST s] [DESKTOP]
#                  [RESOURCE_LOCK r...] [RUN_SERIAL] [ARGS a...])
# One CTest entry per test executable. Windows executables run through the Wine emulator.
# CTest runs the tests of all trees side by side (scripts/test.sh); a test says what it shares:
#   DESKTOP        a Windows test that uses a Wine desktop's shared updater state: windows on the
#                  desktop (main-client and updater windows are looked for by mark), the instance
#                  mutex, the documents folder's client database, scheduled moves and proxy
#                  settings in the prefix. Each such test gets a desktop of its own (one of the
#                  "desktops" resources scripts/test.sh gives CTest; scripts/desktops.sh); native
#                  tests and the other Windows tests run beside it.
#   RESOURCE_LOCK  any other named thing that only one test may use at a time.
#   COST           about how many seconds the test takes: CTest starts the long ones first, which
#                  matters in a fresh clone that has no timings of an earlier run.
#   RUN_SERIAL     nothing else at all beside it (rarely needed: say what is shared instead).
function(velmora_add_test name)
  cmake_parse_arguments(T "RUN_SERIAL;DESKTOP" "TIMEOUT;COST" "SOURCES;LIBS;LABELS;ARGS;RESOURCE_LOCK"
    ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest gtest_main)
  if(VELMORA_WINDOWS)
    set(label windows)
  else()
    set(label native)
  endif()
  add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${label};${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(VELMORA_WINDOWS)
    # A test process that crashes under Wine can still end with status 0 once Wine's debugger has
    # printed its report: the report itself fails the test.
    set_tests_properties(${name} PROPERTIES
      FAIL_REGULAR_EXPRESSION "Unhandled exception|Unhandled page fault")
  endif()
  velmora_test_properties(${name} ${ARGN})
endfunction()

# The test command builds the Windows tree inside its CTest run, beside the first native tests
# (scripts/test.sh: the test build_windows_tree sets up the fixture velmora_windows_tree). Every
# test of the Windows tree needs that build: at the end of each folder that registers tests, all
# of its tests (also those added with add_test() itself) require the fixture. A CTest run of the
# tree on its own has no such fixture and runs them at once.
function(velmora_require_windows_tree)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY FIXTURES_REQUIRED velmora_windows_tree)
  endif()
endfunction()

# velmora_test_properties(test [COST s] [DESKTOP] [RESOURCE_LOCK r...] [RUN_SERIAL])
# The sharing properties of velmora_add_test() for a test added with add_test() itself.
function(velmora_test_properties name)
  cmake_parse_arguments(T "RUN_SERIAL;DESKTOP" "TIMEOUT;COST" "SOURCES;LIBS;LABELS;ARGS;RESOURCE_LOCK"
    ${ARGN})
  get_property(hooked DIRECTORY PROPERTY VELMORA_REQUIRES_WINDOWS_TREE)
  if(VELMORA_WINDOWS AND NOT hooked)
    set_property(DIRECTORY PROPERTY VELMORA_REQUIRES_WINDOWS_TREE ON)
    cmake_language(DEFER CALL velmora_require_windows_tree)
  endif()
  set(locks ${T_RESOURCE_LOCK})
  if(T_DESKTOP)
    # scripts/wine-run runs the test on the desktop CTest names in CTEST_RESOURCE_GROUP_0_DESKTOPS.
    set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "desktops:1")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT VELMORA_DESKTOP_TEST=1)
  endif()
  if(locks)
    get_test_property(${name} RESOURCE_LOCK held)
    if(held)
      list(APPEND locks ${held})
    endif()
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
  if(T_COST)
    set_tests_properties(${name} PROPERTIES COST ${T_COST})
  endif()
  if(T_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL ON)
  endif()
endfunction()

# velmora_paths(target [PUBLIC] NAME path [NAME path ...])
# Paths of the clone (programs, fixtures, scripts) that a test or test tool needs, each under a
# NAME its sources use as a `const char[]` (no string-literal concatenation: use std::string).
# They are compiled into one small generated source of the target rather than handed to every
# source as definitions: an object that holds no path of the clone is the same in every clone, so
# the compiler cache serves a fresh clone every object but that small one. PUBLIC hands the
# names on to the targets that link this one. Paths may use generator expressions.
function(velmora_paths target)
  cmake_parse_arguments(P "PUBLIC" "" "" ${ARGN})
  set(pairs ${P_UNPARSED_ARGUMENTS})
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/velmora_paths")
  set(declarations "// Made by velmora_paths() (cmake/Testing.cmake): the clone's paths for ${target}.\n#pragma once\nnamespace velmora_paths {\n")
  set(macros "")
  set(definitions "#include \"${target}.h\"\n")
  while(pairs)
    list(POP_FRONT pairs name value)
    string(APPEND declarations "extern const char ${name}[];\n")
    string(APPEND macros "#define ${name} velmora_paths::${name}\n")
    string(APPEND definitions
      "#undef ${name}\nnamespace velmora_paths { extern const char ${name}[] = \"${value}\"; }\n")
  endwhile()
  file(GENERATE OUTPUT "${folder}/${target}.h" CONTENT "${declarations}}\n${macros}")
  file(GENERATE OUTPUT "${folder}/${target}.cpp" CONTENT "${definitions}")
  target_sources(${target} PRIVATE "${folder}/${target}.cpp")
  set(scope PRIVATE)
  if(P_PUBLIC)
    set(scope PUBLIC)
  endif()
  target_compile_options(${target} ${scope}
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include \"${folder}/${target}.h\">")
endfunction()
