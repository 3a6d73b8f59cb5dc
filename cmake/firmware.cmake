# The firmware image for the STM32F042F6: platform layer, start-up, application, link.
# Outputs land in the build directory (build/firmware with the firmware preset).

set(SINUVO_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/Core/Startup/STM32F042F6_FLASH.ld)
set(SINUVO_MAIN_SOURCE ${CMAKE_SOURCE_DIR}/Core/Src/main.cpp CACHE FILEPATH
    "Source of the application's main module")

add_library(sinuvo_fw_options INTERFACE)
target_compile_options(sinuvo_fw_options INTERFACE
  -mcpu=cortex-m0 -mthumb -Os -ffunction-sections -fdata-sections -fno-jump-tables -Wall -Wextra
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
# Extra definitions for test variants of the image built by the host tests; empty for the
# image that is shipped.
set(SINUVO_FIRMWARE_DEFINITIONS "" CACHE STRING "Extra compile definitions of a test variant image")
target_compile_definitions(sinuvo_fw_options INTERFACE STM32F042x6 ${SINUVO_FIRMWARE_DEFINITIONS})
target_include_directories(sinuvo_fw_options INTERFACE
  ${CMAKE_SOURCE_DIR}/Core/Inc ${CMAKE_SOURCE_DIR}/Drivers/Device ${CMAKE_SOURCE_DIR}/Drivers/HAL/Inc)
target_link_options(sinuvo_fw_options INTERFACE
  -mcpu=cortex-m0 -mthumb -nostartfiles --specs=nano.specs -Wl,--gc-sections
  -T${SINUVO_LINKER_SCRIPT} -Wl,--no-warn-rwx-segments)

# Full debug information, macros included, with the checkout's path taken out of it so
# that the image is the same byte for byte whichever folder it is built in. It only adds
# sections that are never loaded; the build proves that on every link (below).
add_library(sinuvo_fw_debug INTERFACE)
# Sources are named from the checkout (Core/Src/main.cpp), the build folder is "."; GDB
# started in the checkout finds them. No compiler launcher: ccache would hand the compiler
# rewritten relative paths, and the image would then depend on how it was built.
set(CMAKE_C_COMPILER_LAUNCHER "")
set(CMAKE_CXX_COMPILER_LAUNCHER "")
target_compile_options(sinuvo_fw_debug INTERFACE -g3 -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                       -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

file(GLOB SINUVO_PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/Drivers/Device/*.cpp
  ${CMAKE_SOURCE_DIR}/Drivers/HAL/Src/*.cpp
  ${CMAKE_SOURCE_DIR}/Core/Startup/*.cpp)
function(sinuvo_platform_objects name)
  add_library(${name} OBJECT ${SINUVO_PLATFORM_SOURCES})
  target_link_libraries(${name} PRIVATE sinuvo_fw_options ${ARGN})
  target_compile_options(${name} PRIVATE -Wpedantic -Werror)
endfunction()
sinuvo_platform_objects(sinuvo_platform sinuvo_fw_debug)

if(NOT EXISTS ${SINUVO_MAIN_SOURCE})
  message(STATUS "sinuvo: ${SINUVO_MAIN_SOURCE} not there yet; building the platform layer only")
  return()
endif()

# main is its own object so that exactly the object linked into the image is also
# delivered as main.o.
add_library(sinuvo_main OBJECT ${SINUVO_MAIN_SOURCE})
target_link_libraries(sinuvo_main PRIVATE sinuvo_fw_options sinuvo_fw_debug)

file(GLOB SINUVO_APP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Core/Src/*.cpp)
list(REMOVE_ITEM SINUVO_APP_SOURCES ${SINUVO_MAIN_SOURCE})

add_executable(sinuvo ${SINUVO_APP_SOURCES} $<TARGET_OBJECTS:sinuvo_main> $<TARGET_OBJECTS:sinuvo_platform>)
target_link_libraries(sinuvo PRIVATE sinuvo_fw_options sinuvo_fw_debug)
target_link_options(sinuvo PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/sinuvo.map)
set_target_properties(sinuvo PROPERTIES SUFFIX .elf RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                      LINK_DEPENDS ${SINUVO_LINKER_SCRIPT})

# The same image without debug information, linked only to be compared with the real one.
set(plain_dir ${CMAKE_BINARY_DIR}/plain)
# Same objects in the same link order, so any difference is the debug information's.
sinuvo_platform_objects(sinuvo_platform_plain)
add_library(sinuvo_main_plain OBJECT ${SINUVO_MAIN_SOURCE})
target_link_libraries(sinuvo_main_plain PRIVATE sinuvo_fw_options)
add_executable(sinuvo_plain ${SINUVO_APP_SOURCES} $<TARGET_OBJECTS:sinuvo_main_plain>
               $<TARGET_OBJECTS:sinuvo_platform_plain>)
target_link_libraries(sinuvo_plain PRIVATE sinuvo_fw_options)
set_target_properties(sinuvo_plain PROPERTIES SUFFIX .elf RUNTIME_OUTPUT_DIRECTORY ${plain_dir}
                      LINK_DEPENDS ${SINUVO_LINKER_SCRIPT})
add_dependencies(sinuvo sinuvo_plain)

add_custom_command(TARGET sinuvo POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:sinuvo> ${CMAKE_BINARY_DIR}/sinuvo.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:sinuvo> ${CMAKE_BINARY_DIR}/sinuvo.hex
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:sinuvo_plain> ${plain_dir}/sinuvo.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:sinuvo_plain> ${plain_dir}/sinuvo.hex
  COMMAND ${CMAKE_COMMAND} -DIMAGES=sinuvo.bin,sinuvo.hex -DWITH_DEBUG=${CMAKE_BINARY_DIR}
          -DWITHOUT_DEBUG=${plain_dir} -P ${CMAKE_SOURCE_DIR}/cmake/same-loaded-bytes.cmake
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:sinuvo_main> ${CMAKE_BINARY_DIR}/main.o
  COMMAND ${CMAKE_SOURCE_DIR}/tools/size-report.sh $<TARGET_FILE:sinuvo> ${CMAKE_BINARY_DIR}/sinuvo.size.txt
  BYPRODUCTS ${CMAKE_BINARY_DIR}/sinuvo.bin ${CMAKE_BINARY_DIR}/sinuvo.hex ${CMAKE_BINARY_DIR}/main.o
             ${CMAKE_BINARY_DIR}/sinuvo.size.txt ${CMAKE_BINARY_DIR}/sinuvo.map
             ${plain_dir}/sinuvo.bin ${plain_dir}/sinuvo.hex
  VERBATIM)
