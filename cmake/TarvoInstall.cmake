# What `cmake --install` lays out, and what the Debian packages are split from:
#   bin/                      mlift, MliftGUI, tarvo, tarvo-sim
#   libexec/tarvo/            TarvoServer (started by the proxy, never by a user)
#   <libdir>/                 libTarvoProxy, libZelFWSupportPackage (with their sonames)
#   include/tarvo/            the public headers of both libraries, with a pkg-config file each and the
#                             CMake package "Tarvo" (targets Tarvo::TarvoProxy, Tarvo::ZelFWSupportPackage)
#   share/mlift/              the help document (and the desktop entry, icon and AppStream data)
#   share/tarvo-sim/          the simulator's scenarios
#   share/doc/tarvo/          the licence
#   share/man/man1/           man pages made from the programs' own help
#   share/bash-completion/    completion for mlift and tarvo
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/TarvoManPages.cmake)

set(TARVO_INSTALL_LIBEXECDIR ${CMAKE_INSTALL_LIBEXECDIR}/tarvo)
set(TARVO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tarvo)
set(TARVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarvo)

# An installed program finds the libraries beside it through a run path relative to itself, unless the
# library directory is one the loader searches anyway (a distribution's /usr/lib/<triplet>): a run path
# there is what distributions forbid.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" tarvo_libdir_is_system)
function(tarvo_install_rpath target dir)
  if(tarvo_libdir_is_system EQUAL -1)
    file(RELATIVE_PATH rel "${CMAKE_INSTALL_PREFIX}/${dir}" "${CMAKE_INSTALL_FULL_LIBDIR}")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
  endif()
endfunction()

set(tarvo_programs mlift tarvo tarvo-sim)
if(TARGET MliftGUI)
  list(APPEND tarvo_programs MliftGUI)
endif()
foreach(program IN LISTS tarvo_programs)
  if(TARGET ${program})
    tarvo_install_rpath(${program} ${CMAKE_INSTALL_BINDIR})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET TarvoServer)
  tarvo_install_rpath(TarvoServer ${TARVO_INSTALL_LIBEXECDIR})
  install(TARGETS TarvoServer RUNTIME DESTINATION ${TARVO_INSTALL_LIBEXECDIR})
  # The system class registry names the installed server, so that a user finds it without
  # registering anything (the user's own registry still wins).
  set(tarvo_system_registry ${CMAKE_BINARY_DIR}/install/classes)
  add_custom_command(OUTPUT ${tarvo_system_registry}/.made
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${tarvo_system_registry}
    COMMAND tarvo-system-registry ${tarvo_system_registry}
            ${CMAKE_INSTALL_FULL_LIBEXECDIR}/tarvo/$<TARGET_FILE_NAME:TarvoServer>
    COMMAND ${CMAKE_COMMAND} -E touch ${tarvo_system_registry}/.made
    DEPENDS tarvo-system-registry
    COMMENT "System class registry for ${CMAKE_INSTALL_FULL_LIBEXECDIR}/tarvo")
  add_custom_target(tarvo_system_registry ALL DEPENDS ${tarvo_system_registry}/.made)
  install(DIRECTORY ${tarvo_system_registry}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvo/classes
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
    PATTERN .made EXCLUDE)
endif()
foreach(library TarvoProxy ZelFWSupportPackage)
  if(TARGET ${library})
    tarvo_install_rpath(${library} ${CMAKE_INSTALL_LIBDIR})
    install(TARGETS ${library}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP COMPONENT runtime)
    install(TARGETS ${library}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY COMPONENT development)
  endif()
endforeach()

# Each library exports only the names its headers declare (a version script beside its sources).
# The public headers: what an integrator's code includes to use the proxy components and the update
# library. They include each other as "proxy/...", "automation/...", "base/..." and "support/...", so they keep
# those folders under include/tarvo/.
if(TARGET TarvoProxy)
  install(FILES
      ${CMAKE_SOURCE_DIR}/src/base/HResult.hpp
      ${CMAKE_SOURCE_DIR}/src/base/Enumerations.hpp
    DESTINATION ${TARVO_INSTALL_INCLUDEDIR}/base COMPONENT development)
  install(FILES
      ${CMAKE_SOURCE_DIR}/src/automation/Variant.hpp
      ${CMAKE_SOURCE_DIR}/src/automation/Guids.hpp
    DESTINATION ${TARVO_INSTALL_INCLUDEDIR}/automation COMPONENT development)
  install(FILES
      ${CMAKE_SOURCE_DIR}/src/proxy/OleServer.hpp
      ${CMAKE_SOURCE_DIR}/src/proxy/Tarvo_tlb.hpp
    DESTINATION ${TARVO_INSTALL_INCLUDEDIR}/proxy COMPONENT development)
endif()
if(TARGET ZelFWSupportPackage)
  file(GLOB tarvo_support_headers ${CMAKE_SOURCE_DIR}/src/support/*.hpp)
  install(FILES ${tarvo_support_headers} DESTINATION ${TARVO_INSTALL_INCLUDEDIR}/support COMPONENT development)
endif()

# pkg-config files and the CMake package for the two libraries. Both find the prefix relative to
# themselves, so an install with another prefix or DESTDIR than the configured one stays right.
file(RELATIVE_PATH TARVO_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
foreach(pc tarvo-proxy zelfw-support)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/install/${pc}.pc.in ${CMAKE_BINARY_DIR}/install/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/install/TarvoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/TarvoConfig.cmake
  INSTALL_DESTINATION ${TARVO_INSTALL_CMAKEDIR}
  PATH_VARS TARVO_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/TarvoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/TarvoConfig.cmake ${CMAKE_BINARY_DIR}/install/TarvoConfigVersion.cmake
  DESTINATION ${TARVO_INSTALL_CMAKEDIR} COMPONENT development)

# Data: the help document (made at build time from the manual), the simulator's scenarios, the docs.
if(TARGET MliftHelpDocument)
  install(FILES ${CMAKE_BINARY_DIR}/bin/Mlift_Aurelon.pdf ${CMAKE_BINARY_DIR}/bin/Mlift_Aurelon.topics
    DESTINATION ${CMAKE_INSTALL_DATADIR}/mlift)
  # The desktop's menu entry, icon and software-centre description of the operator program.
  install(FILES ${CMAKE_SOURCE_DIR}/data/org.tarvo.MliftGUI.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/data/org.tarvo.MliftGUI.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${CMAKE_SOURCE_DIR}/data/org.tarvo.MliftGUI.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()
if(TARGET tarvo-sim)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/scenarios/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvo-sim/scenarios
    FILES_MATCHING PATTERN "*.json")
endif()
# Bash completion, where bash-completion looks for it on demand.
install(FILES ${CMAKE_SOURCE_DIR}/data/completion/mlift ${CMAKE_SOURCE_DIR}/data/completion/tarvo
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarvo)
