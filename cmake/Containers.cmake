# Disk images and archives as trees of DOS directory entries
# (platform/host/containers): our own FatVolume reads FAT file systems in
# disk images, libarchive reads archives and CD images, libzip writes a ZIP
# archive anew after a removal in its members.  A library of the host build
# only; the core and the DOS build never see it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TUBRAN_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(TUBRAN_LIBZIP REQUIRED IMPORTED_TARGET libzip)

# The archive reader needs libarchive, which brings some fifteen shared
# libraries with it, and the ZIP rewrite libzip, which brings libcrypto;
# loaded at every start they would cost more than a walk of a thousand
# files.  So those two are a module of their own,
# tubran-containers.so beside the program (PREFIX/lib/tubran/modules when
# installed), loaded the first time an archive is opened
# (ContainerReaderLoader.cpp); FAT images need no library and are read
# by the program itself.  The tests and fuzz targets link the reader in
# instead (tubran_container_readers).
set(CONTAINER_READER_SOURCES
  ${CMAKE_SOURCE_DIR}/platform/host/containers/ArchiveReader.cpp
  ${CMAKE_SOURCE_DIR}/platform/host/containers/ContainerReaderModule.cpp
  ${CMAKE_SOURCE_DIR}/platform/host/containers/ZipRewrite.cpp)
file(GLOB CONTAINER_SOURCES CONFIGURE_DEPENDS platform/host/containers/*.cpp)
list(REMOVE_ITEM CONTAINER_SOURCES ${CONTAINER_READER_SOURCES})
add_library(tubran_containers STATIC ${CONTAINER_SOURCES})
target_link_libraries(tubran_containers PUBLIC tubran_host ${CMAKE_DL_LIBS})
target_compile_options(tubran_containers PRIVATE -Wall -Wextra)

add_library(tubran_container_readers OBJECT ${CONTAINER_READER_SOURCES})
target_link_libraries(tubran_container_readers PUBLIC tubran_containers PkgConfig::TUBRAN_LIBARCHIVE
  PkgConfig::TUBRAN_LIBZIP)
target_compile_options(tubran_container_readers PRIVATE -Wall -Wextra)
set_target_properties(tubran_container_readers PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden)

# The module holds its own copies of what the readers use of the host
# build, kept to itself: only the readers' table is seen from outside.
set_target_properties(tubran_core tubran_host tubran_containers PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(tubran_container_module MODULE)
target_link_libraries(tubran_container_module PRIVATE tubran_container_readers)
target_link_options(tubran_container_module PRIVATE -Wl,--exclude-libs,ALL)
set_target_properties(tubran_container_module PROPERTIES PREFIX "" OUTPUT_NAME tubran-containers
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(tubran tubran_container_module)

if(BUILD_TESTING)
  # The images and archives of the tests are made at test time by mtools,
  # mkfs.fat, Python's zipfile and xorriso, from the synthetic samples.
  file(GLOB CONTAINER_TEST_SOURCES CONFIGURE_DEPENDS tests/containers/*.cpp)
  add_executable(tubran_container_tests ${CONTAINER_TEST_SOURCES})
  target_link_libraries(tubran_container_tests PRIVATE tubran_container_readers tubran_test_support GTest::gtest_main)
  target_compile_options(tubran_container_tests PRIVATE -Wall -Wextra)
  add_test(NAME containers COMMAND tubran_container_tests)

  # The host DOS services' tests of image drives and of archives in trees
  # (tests/host/HostDosContainerTests.cpp) and the end-to-end tests make
  # their containers with the fixtures of tests/support and read them
  # through the readers linked in.
  target_link_libraries(tubran_host_tests PRIVATE tubran_container_readers)
  target_link_libraries(tubran_end_to_end_tests PRIVATE tubran_container_readers)
endif()
