# Event handlers that the proxy may still run while the model closes a module or an instrument.
tarvo_add_gtest(model_lifetime_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HandlerLifetimeTest.cpp
  LIBS ZelFWSupportPackage tarvo_sim_launcher
  LABELS integration
  TIMEOUT 120)
if(TARGET model_lifetime_tests)
  target_include_directories(model_lifetime_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  add_dependencies(model_lifetime_tests TarvoServer tarvo-sim)
endif()
