# Replies and event records come from instruments: their parsers take any bytes.
foreach(name fuzz_model_reply fuzz_model_event)
  tarvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp LIBS ZelFWSupportPackage)
endforeach()
