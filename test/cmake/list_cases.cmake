# Run as a script after a test binary is built: writes CTEST_FILE with one ctest entry per
# GoogleTest case of EXECUTABLE, named NAME.Suite.Case, each in its own sandbox.
# -D EXECUTABLE, NAME, CTEST_FILE, RUNNER (the sandbox and any emulator, ;-separated),
# LISTER (the emulator alone: listing needs no namespaces), TIMEOUT.
cmake_minimum_required(VERSION 3.25) # the policies of the project, in script mode too
list(REMOVE_ITEM RUNNER "") # no emulator in a native build
execute_process(COMMAND ${LISTER} ${EXECUTABLE} --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests: ${result}\n${listing}")
endif()
string(REPLACE "\n" ";" rows "${listing}")
set(script "")
set(suite "")
foreach(row IN LISTS rows)
  # "Suite.  # TypeParam = ..." or "  Case  # GetParam() = ...": the comments go.
  string(REGEX REPLACE " *#.*" "" row "${row}")
  if(row MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(row MATCHES "^  ([^ ]+)$")
    set(case "${suite}.${CMAKE_MATCH_1}")
    set(command "")
    foreach(word IN LISTS RUNNER ITEMS ${EXECUTABLE} --gtest_filter=${case})
      string(APPEND command " [==[${word}]==]")
    endforeach()
    string(APPEND script "add_test([==[${NAME}.${case}]==]${command})\n"
      "set_tests_properties([==[${NAME}.${case}]==] PROPERTIES SKIP_RETURN_CODE 77"
      " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
