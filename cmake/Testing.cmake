# One test executable per subsystem folder (few binaries keep the link steps
# few). Labels: "unit" for in-process tests that run
# in the sanitizer build too, "e2e" for multi-process scenarios.
set(MORVANTA_TESTDATA_DIR "${PROJECT_SOURCE_DIR}/../shared/testdata" CACHE PATH "Folder of outside test data")

function(morvanta_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    MORVANTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MORVANTA_BINARY_DIR="${PROJECT_BINARY_DIR}"
    MORVANTA_TESTDATA_DIR="${MORVANTA_TESTDATA_DIR}")
  # Shared test fakes: #include "support/fake_rtc.h" and friends.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  morvanta_warnings(${name})
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# One multi-process scenario of tests/e2e (Python unittest), run serially
# against this build: morvanta_e2e_py_test(NAME <ctest name> CASE
# <module.Class.method> [TIMEOUT seconds]).
function(morvanta_e2e_py_test)
  cmake_parse_arguments(ARG "" "NAME;CASE;TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 240)
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME ${ARG_NAME}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v ${ARG_CASE}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
  set_tests_properties(${ARG_NAME} PROPERTIES
    LABELS e2e TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL TRUE
    ENVIRONMENT "MORVANTA_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
