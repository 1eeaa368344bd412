# The fuzz target of file examination and removal (tests/fuzz):
# -DTUBRAN_FUZZ=ON, with TUBRAN_SANITIZE on as well.  With a clang that has
# libFuzzer it is a coverage-guided fuzzer (make test builds it so in
# build/fuzz); with any other compiler the same entry point runs under a
# bounded random driver.  The ctest case runs a fixed number of inputs from
# a fixed seed; make fuzz runs without a limit.
option(TUBRAN_FUZZ "Build the fuzz target of file examination and removal" OFF)
set(TUBRAN_FUZZ_RUNS 25000 CACHE STRING "Inputs the fuzz test case runs")

if(TUBRAN_FUZZ)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles(
    "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }"
    TUBRAN_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)

  set(FUZZ_SOURCES tests/fuzz/ExaminationFuzzTarget.cpp tests/fuzz/FuzzMachine.cpp)
  if(TUBRAN_HAVE_LIBFUZZER)
    # Coverage feedback from the core and the fakes, not only the target.
    string(APPEND CMAKE_CXX_FLAGS " -fsanitize=fuzzer-no-link")
    add_executable(tubran_examination_fuzz ${FUZZ_SOURCES})
    target_link_options(tubran_examination_fuzz PRIVATE -fsanitize=fuzzer)
    # The comparisons inside the fakes' strings and maps tell the fuzzer
    # nothing about the program and cost a third of the time.
    foreach(target IN ITEMS tubran_fake tubran_fixtures tubran_examination_fuzz)
      target_compile_options(${target} PRIVATE -fno-sanitize-coverage=trace-cmp)
    endforeach()
  else()
    add_executable(tubran_examination_fuzz ${FUZZ_SOURCES} tests/fuzz/RandomInputDriver.cpp)
  endif()
  target_link_libraries(tubran_examination_fuzz PRIVATE tubran_fake tubran_fixtures)
  target_compile_options(tubran_examination_fuzz PRIVATE -Wall -Wextra)

  add_test(NAME fuzz.examination
    COMMAND tubran_examination_fuzz -runs=${TUBRAN_FUZZ_RUNS} -seed=1 -timeout=10
            -dict=${CMAKE_SOURCE_DIR}/tests/fuzz/Examination.dict)
  set_tests_properties(fuzz.examination PROPERTIES LABELS fuzz
    ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1")

  # The container readers (tests/fuzz/ContainerFuzzTarget.cpp): disk images
  # and archives made from the input, written to a temporary file and walked
  # through HostDos as an image drive or as an archive in a host directory;
  # a FAT image is then changed through HostDos on a writable copy, opened
  # and walked again.  An input costs more than one of file examination, and
  # one that is a FAT image up to three walks, so the test case runs fewer.
  set(TUBRAN_CONTAINER_FUZZ_RUNS 3000 CACHE STRING "Inputs the container fuzz test case runs")
  if(TUBRAN_HAVE_LIBFUZZER)
    add_executable(tubran_container_fuzz tests/fuzz/ContainerFuzzTarget.cpp)
    target_link_options(tubran_container_fuzz PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(tubran_container_fuzz tests/fuzz/ContainerFuzzTarget.cpp tests/fuzz/RandomInputDriver.cpp)
  endif()
  target_link_libraries(tubran_container_fuzz PRIVATE tubran_container_readers tubran_dos_layer)
  target_compile_options(tubran_container_fuzz PRIVATE -Wall -Wextra)
  add_test(NAME fuzz.containers
    COMMAND tubran_container_fuzz -runs=${TUBRAN_CONTAINER_FUZZ_RUNS} -seed=1 -timeout=10
            -dict=${CMAKE_SOURCE_DIR}/tests/fuzz/Containers.dict)
  set_tests_properties(fuzz.containers PROPERTIES LABELS fuzz
    ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1")
endif()
