# Host side: the virtual board, its tools, and the tests of everything.
option(SINUVO_SANITIZE "Build host code with AddressSanitizer and UBSan" OFF)
set(SINUVO_FIRMWARE_ELF "${CMAKE_SOURCE_DIR}/build/firmware/sinuvo.elf" CACHE FILEPATH
    "Firmware image the image checks and system tests boot")

add_library(sinuvo_host_options INTERFACE)
target_compile_options(sinuvo_host_options INTERFACE -Wall -Wextra -Wpedantic -Werror
                       -Wno-missing-field-initializers
                       # GCC 12 at -O3 reports overlapping memcpy inside std::string's own
                       # replace (a known false positive), so the warning says nothing here.
                       $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
if(SINUVO_SANITIZE)
  # -O1 and line tables only: GCC's optimisation and variable-tracking passes over the
  # instrumented code of large test functions made -O2 -g compile 3 to 4 times as long,
  # for tests that run no faster. Sanitizer reports still name file and line.
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
  target_compile_options(sinuvo_host_options INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(sinuvo_host_options INTERFACE -fsanitize=address,undefined)
endif()

find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
include(GoogleTest)
include(cmake/test-timeouts.cmake)
enable_testing()

include(cmake/subdirs.cmake)
add_subdirectory(sim)
add_subdirectory(tests)
add_subdirectory(bench)
include(cmake/install.cmake)
