# The Python interpreter of the build's scripts and of every boot test's
# harness. A launcher in front of it (pyenv's shim runs a shell and pyenv
# before the interpreter: 0.1 s of CPU a start, at some 600 starts of a
# build and its tests) is skipped for the interpreter it would start.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE ORVANE_PYTHON_REAL OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE ORVANE_PYTHON_RC)
if(ORVANE_PYTHON_RC EQUAL 0 AND IS_ABSOLUTE "${ORVANE_PYTHON_REAL}" AND EXISTS "${ORVANE_PYTHON_REAL}")
  set(Python3_EXECUTABLE "${ORVANE_PYTHON_REAL}")
endif()
