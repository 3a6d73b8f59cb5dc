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
  -T${SINUVO_LINKER_SCRIPT} -Wl,-Map=${CMAKE_BINARY_DIR}/sinuvo.map -Wl,--no-warn-rwx-segments)

file(GLOB SINUVO_PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/Drivers/Device/*.cpp
  ${CMAKE_SOURCE_DIR}/Drivers/HAL/Src/*.cpp
  ${CMAKE_SOURCE_DIR}/Core/Startup/*.cpp)
add_library(sinuvo_platform OBJECT ${SINUVO_PLATFORM_SOURCES})
target_link_libraries(sinuvo_platform PRIVATE sinuvo_fw_options)
target_compile_options(sinuvo_platform PRIVATE -Wpedantic -Werror)

if(NOT EXISTS ${SINUVO_MAIN_SOURCE})
  message(STATUS "sinuvo: ${SINUVO_MAIN_SOURCE} not there yet; building the platform layer only")
  return()
endif()

# main is its own object so that exactly the object linked into the image is also
# delivered as main.o.
add_library(sinuvo_main OBJECT ${SINUVO_MAIN_SOURCE})
target_link_libraries(sinuvo_main PRIVATE sinuvo_fw_options)

file(GLOB SINUVO_APP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Core/Src/*.cpp)
list(REMOVE_ITEM SINUVO_APP_SOURCES ${SINUVO_MAIN_SOURCE})

add_executable(sinuvo ${SINUVO_APP_SOURCES} $<TARGET_OBJECTS:sinuvo_main> $<TARGET_OBJECTS:sinuvo_platform>)
target_link_libraries(sinuvo PRIVATE sinuvo_fw_options)
set_target_properties(sinuvo PROPERTIES SUFFIX .elf RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                      LINK_DEPENDS ${SINUVO_LINKER_SCRIPT})
add_custom_command(TARGET sinuvo POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:sinuvo> ${CMAKE_BINARY_DIR}/sinuvo.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:sinuvo> ${CMAKE_BINARY_DIR}/sinuvo.hex
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:sinuvo_main> ${CMAKE_BINARY_DIR}/main.o
  COMMAND ${CMAKE_SOURCE_DIR}/tools/size-report.sh $<TARGET_FILE:sinuvo> ${CMAKE_BINARY_DIR}/sinuvo.size.txt
  BYPRODUCTS ${CMAKE_BINARY_DIR}/sinuvo.bin ${CMAKE_BINARY_DIR}/sinuvo.hex ${CMAKE_BINARY_DIR}/main.o
             ${CMAKE_BINARY_DIR}/sinuvo.size.txt ${CMAKE_BINARY_DIR}/sinuvo.map
  VERBATIM)
