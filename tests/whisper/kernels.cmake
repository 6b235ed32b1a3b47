# The oneDNN products, attention and the compute thread budget.
sotto_add_test(NAME test_whisper_kernels LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernels_test.cpp
  LIBS sotto_whisper
  PROCESSORS 2 COST 5)
