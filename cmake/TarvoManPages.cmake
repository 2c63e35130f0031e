# Man pages made at build time from each program's own --help and --version (help2man), so that they
# say exactly what the program says.
find_program(TARVO_HELP2MAN help2man)
if(NOT TARVO_HELP2MAN)
  message(STATUS "help2man not found: no man pages (scripts/install-deps.sh installs it)")
  return()
endif()

set(tarvo_man_dir ${CMAKE_BINARY_DIR}/man)
set(tarvo_man_pages)
# tarvo_man_page(TARGET SECTION "one-line description")
function(tarvo_man_page target section description)
  if(NOT TARGET ${target})
    return()
  endif()
  set(page ${tarvo_man_dir}/${target}.${section})
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tarvo_man_dir}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            ${TARVO_HELP2MAN} --no-info --section=${section} --name=${description} --output=${page}
            $<TARGET_FILE:${target}>
    DEPENDS ${target}
    COMMENT "Man page ${target}(${section})")
  set(tarvo_man_pages ${tarvo_man_pages} ${page} PARENT_SCOPE)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

tarvo_man_page(mlift 1 "firmware updates for laboratory instruments from a terminal")
tarvo_man_page(tarvo-sim 1 "simulated laboratory instruments for the Tarvo firmware tools")
tarvo_man_page(tarvo 1 "a shell tool on the Tarvo proxy for service engineers and integrators")
tarvo_man_page(TarvoServer 1 "the instrument link server of the Tarvo firmware tools")
tarvo_man_page(MliftGUI 1 "the operator program for firmware updates of laboratory instruments")
add_custom_target(tarvo_man_pages ALL DEPENDS ${tarvo_man_pages})
