# cmake -DCXX=... -DINCLUDES=<dir;dir...> -DOWN=<header> -DABOVE=<header> -DWORK=<dir> -P CheckLayerFence.cmake
# Compiles a file that includes one of the layer's own headers with the layer's include path (it must
# build: the path is complete), then one that also includes a header of a layer above (it must fail,
# and on that very header).
foreach(var CXX INCLUDES OWN ABOVE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckLayerFence: ${var} not given")
  endif()
endforeach()
set(flags -std=c++20 -fsyntax-only)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})

file(WRITE ${WORK}/own.cpp "#include \"${OWN}\"\n")
execute_process(COMMAND ${CXX} ${flags} ${WORK}/own.cpp RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the layer's own header ${OWN} does not build with its include path:\n${out}")
endif()

file(WRITE ${WORK}/above.cpp "#include \"${OWN}\"\n#include \"${ABOVE}\"\n")
execute_process(COMMAND ${CXX} ${flags} ${WORK}/above.cpp RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "${ABOVE} builds from this layer: the layer above is not fenced off")
endif()
string(REPLACE "." "\\." above_pattern "${ABOVE}")
if(NOT out MATCHES "${above_pattern}'? ?(: No such file|file not found)")
  message(FATAL_ERROR "failed, but not on ${ABOVE}:\n${out}")
endif()
message(STATUS "${ABOVE} is out of reach, ${OWN} builds")
