# The oneDNN products, attention and the compute thread budget.
sotto_add_test(NAME test_whisper_kernels LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernels_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/tsan_openmp_suppressions.cpp
  LIBS sotto_whisper
  PROCESSORS 2 COST 5)
