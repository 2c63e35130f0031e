tarvo_add_gtest(support_download_integration_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/DownloadTest.cpp
  LIBS ZelFWSupportPackage TarvoProxy tarvo_sim_launcher
  LABELS integration
  TIMEOUT 600)
if(TARGET support_download_integration_tests)
  add_dependencies(support_download_integration_tests TarvoServer tarvo-sim)
endif()
