# `cmake --install build/release --prefix PREFIX` (or `make install PREFIX=...`):
#   PREFIX/bin/sinuvo-sim
#   PREFIX/share/sinuvo/sinuvo.elf, .bin, .hex   the image (built by the firmware preset)
#   PREFIX/share/sinuvo/scenarios/               the example scripts
#   PREFIX/share/sinuvo/doc/                     the README, its figures, the folder READMEs
# sinuvo-sim run without an image takes PREFIX/share/sinuvo/sinuvo.elf.
include(GNUInstallDirs)
set(sinuvo_share ${CMAKE_INSTALL_DATADIR}/sinuvo)

install(TARGETS sinuvo-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

get_filename_component(sinuvo_image_dir ${SINUVO_FIRMWARE_ELF} DIRECTORY)
install(CODE "
  if(NOT EXISTS \"${SINUVO_FIRMWARE_ELF}\")
    message(FATAL_ERROR \"sinuvo: no image at ${SINUVO_FIRMWARE_ELF} to install (make firmware)\")
  endif()")
install(FILES ${SINUVO_FIRMWARE_ELF} ${sinuvo_image_dir}/sinuvo.bin ${sinuvo_image_dir}/sinuvo.hex
        DESTINATION ${sinuvo_share})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/tests/scenarios/ DESTINATION ${sinuvo_share}/scenarios
        FILES_MATCHING PATTERN "*.txt" PATTERN "README.md")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${sinuvo_share}/doc)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${sinuvo_share}/doc/docs)
foreach(dir sim/app sim/debug sim/pty sim/observe sim/serial tests/scenarios)
  string(REPLACE "/" "-" name ${dir})
  install(FILES ${PROJECT_SOURCE_DIR}/${dir}/README.md DESTINATION ${sinuvo_share}/doc
          RENAME ${name}.md)
endforeach()
