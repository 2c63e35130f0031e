# The instrument and module model against the real chain: library -> proxy -> TarvoServer process ->
# tarvo-sim.
tarvo_add_gtest(model_integration_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ModelTest.cpp
  LIBS ZelFWSupportPackage tarvo_sim_launcher
  LABELS integration
  TIMEOUT 300)
if(TARGET model_integration_tests)
  target_include_directories(model_integration_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  add_dependencies(model_integration_tests TarvoServer tarvo-sim)
endif()
