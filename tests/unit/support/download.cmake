tarvo_add_gtest(support_download_unit_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_download.cpp
  LIBS ZelFWSupportPackage
  LABELS unit)
