# Disk images and archives as trees of DOS directory entries
# (platform/host/containers): The Sleuth Kit reads FAT file systems in disk
# images, libarchive reads archives and CD images.  A library of the host
# build only; the core and the DOS build never see it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TUBRAN_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(TUBRAN_LIBTSK REQUIRED IMPORTED_TARGET tsk)

file(GLOB CONTAINER_SOURCES CONFIGURE_DEPENDS platform/host/containers/*.cpp)
add_library(tubran_containers STATIC ${CONTAINER_SOURCES})
target_link_libraries(tubran_containers PUBLIC tubran_host PRIVATE PkgConfig::TUBRAN_LIBARCHIVE PkgConfig::TUBRAN_LIBTSK)
target_compile_options(tubran_containers PRIVATE -Wall -Wextra)

if(BUILD_TESTING)
  # The images and archives of the tests are made at test time by mtools,
  # mkfs.fat, Python's zipfile and xorriso, from the synthetic samples.
  file(GLOB CONTAINER_TEST_SOURCES CONFIGURE_DEPENDS tests/containers/*.cpp)
  add_executable(tubran_container_tests ${CONTAINER_TEST_SOURCES})
  target_link_libraries(tubran_container_tests PRIVATE tubran_containers tubran_fixtures GTest::gtest_main)
  target_compile_options(tubran_container_tests PRIVATE -Wall -Wextra)
  add_test(NAME containers COMMAND tubran_container_tests)

  # The end-to-end tests scan images and archives made by the container
  # tests' fixtures (which read them back through the readers, hence the
  # library); they and the differential tests make disk images of whole
  # trees with tests/endtoend/DiskImages.cpp, which the end-to-end glob
  # already holds.
  target_sources(tubran_end_to_end_tests PRIVATE tests/containers/ContainerFixtures.cpp)
  target_link_libraries(tubran_end_to_end_tests PRIVATE tubran_containers)
  target_sources(tubran_dos_tests PRIVATE tests/endtoend/DiskImages.cpp)
endif()
