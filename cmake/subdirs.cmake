# Adds each named folder. Every part is required: a folder without its CMakeLists.txt stops
# the configuration instead of quietly leaving its library and tests out.
function(sinuvo_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir}: no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()
