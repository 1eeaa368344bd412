# The sanitizer build: -DTUBRAN_SANITIZE=ON compiles and links every host
# target with AddressSanitizer (leak checks included) and
# UndefinedBehaviorSanitizer.  make test builds it in build/sanitize with
# the DOS build off and runs the tests labelled "sanitize" there; the
# release build in build/ is not touched.
#
# The flags go into CMAKE_CXX_FLAGS here, at the end of the top-level list:
# CMake uses the value the variable has at the end of the directory, so
# they reach every target, whatever its place in CMakeLists.txt.
option(TUBRAN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(TUBRAN_SANITIZE)
  # The core is built without RTTI: the vptr check needs it and would see
  # every virtual call into the core as a type confusion.
  set(TUBRAN_SANITIZER_FLAGS
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-sanitize=vptr -fno-omit-frame-pointer)
  list(JOIN TUBRAN_SANITIZER_FLAGS " " TUBRAN_SANITIZER_FLAG_TEXT)
  string(APPEND CMAKE_CXX_FLAGS " ${TUBRAN_SANITIZER_FLAG_TEXT}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=address,undefined")
  # -O1 as the sanitizers' own guides advise: half the compile time of -O2,
  # and code near enough to the release build's.
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g")

  # Every report ends the process with SIGABRT: a tubran that a test runs
  # then reads as killed by a signal, an exit code it never gives (the
  # default exit code 1 of a report is one of its own).  A `tubran` also
  # leaves a mark of it (tests/sanitize/SanitizerAbortMark.cpp), checked
  # after the tests, for the tests that do not look at the exit code.
  set(TUBRAN_SANITIZER_MARKS ${CMAKE_BINARY_DIR}/sanitizer-marks)
  target_sources(tubran PRIVATE ${CMAKE_SOURCE_DIR}/tests/sanitize/SanitizerAbortMark.cpp)
  set(TUBRAN_SANITIZER_ENVIRONMENT
    "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
    "UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1"
    "TUBRAN_SANITIZER_MARKS=${TUBRAN_SANITIZER_MARKS}")

  set(TUBRAN_MARKS_SCRIPT ${CMAKE_SOURCE_DIR}/tests/sanitize/sanitizer-marks.sh)
  add_test(NAME sanitize.clear-marks COMMAND ${TUBRAN_MARKS_SCRIPT} clear ${TUBRAN_SANITIZER_MARKS})
  add_test(NAME sanitize.no-marks COMMAND ${TUBRAN_MARKS_SCRIPT} check ${TUBRAN_SANITIZER_MARKS})
  set_tests_properties(sanitize.clear-marks PROPERTIES FIXTURES_SETUP sanitizer_marks LABELS sanitize)
  set_tests_properties(sanitize.no-marks PROPERTIES FIXTURES_CLEANUP sanitizer_marks LABELS sanitize)
  set_tests_properties(unit host endtoend containers PROPERTIES
    ENVIRONMENT "${TUBRAN_SANITIZER_ENVIRONMENT}" FIXTURES_REQUIRED sanitizer_marks LABELS sanitize)
endif()
