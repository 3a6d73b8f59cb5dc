# Host side: the virtual board, its tools, and the tests of everything.
option(SINUVO_SANITIZE "Build host code with AddressSanitizer and UBSan" OFF)
option(SINUVO_SANITIZE_THREAD "Build host code with ThreadSanitizer (the observers' threads)" OFF)
if(SINUVO_SANITIZE AND SINUVO_SANITIZE_THREAD)
  message(FATAL_ERROR "SINUVO_SANITIZE and SINUVO_SANITIZE_THREAD cannot be on together")
endif()
set(SINUVO_FIRMWARE_ELF "${CMAKE_SOURCE_DIR}/build/firmware/sinuvo.elf" CACHE FILEPATH
    "Firmware image the image checks and system tests boot")

add_library(sinuvo_host_options INTERFACE)
target_compile_options(sinuvo_host_options INTERFACE -Wall -Wextra -Wpedantic -Werror
                       -Wno-missing-field-initializers
                       # GCC 12 at -O3 reports overlapping memcpy inside std::string's own
                       # replace (a known false positive), so the warning says nothing here.
                       $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
if(SINUVO_SANITIZE OR SINUVO_SANITIZE_THREAD)
  # -O1 and line tables only: GCC's optimisation and variable-tracking passes over the
  # instrumented code of large test functions made -O2 -g compile 3 to 4 times as long,
  # for tests that run no faster. Sanitizer reports still name file and line.
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
endif()
if(SINUVO_SANITIZE)
  target_compile_options(sinuvo_host_options INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(sinuvo_host_options INTERFACE -fsanitize=address,undefined)
elseif(SINUVO_SANITIZE_THREAD)
  # ThreadSanitizer's run time is not set up yet when the dynamic loader runs the ifunc
  # resolvers of target_clones, which then crash the program at start-up: the plain
  # function is built instead (sim/base/target_clones.h).
  # GCC warns of every std::atomic_thread_fence, which ThreadSanitizer does not model; the
  # only ones are Boost.Asio's own (its handler memory recycling), not ours.
  target_compile_options(sinuvo_host_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_compile_definitions(sinuvo_host_options INTERFACE SINUVO_NO_TARGET_CLONES)
  target_link_options(sinuvo_host_options INTERFACE -fsanitize=thread)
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
