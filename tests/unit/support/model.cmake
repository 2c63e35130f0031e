# The model's parsers of replies and event records, and the objects that need no server.
tarvo_add_gtest(model_unit_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_model_parsers.cpp
  LIBS ZelFWSupportPackage
  LABELS unit)
