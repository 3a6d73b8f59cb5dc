# Fails the build when debug information changed a loaded byte: compares each of IMAGES
# (comma-separated file names) in WITH_DEBUG against the same file in WITHOUT_DEBUG.
string(REPLACE "," ";" images "${IMAGES}")
foreach(image IN LISTS images)
  file(SHA256 ${WITH_DEBUG}/${image} with)
  file(SHA256 ${WITHOUT_DEBUG}/${image} without)
  if(NOT with STREQUAL without)
    message(FATAL_ERROR "sinuvo: ${image} differs between the builds with and without debug "
                        "information (${WITH_DEBUG}/${image}, ${WITHOUT_DEBUG}/${image})")
  endif()
endforeach()
