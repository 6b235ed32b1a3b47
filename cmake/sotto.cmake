# Helpers shared by the module CMakeLists.

# sotto_add_test(NAME name LABEL unit|integration|desktop|e2e SOURCES ... LIBS ...
#                [TIMEOUT s] [PROCESSORS n] [COST c])
# Builds one GoogleTest executable and registers its tests with ctest under the label.
# `make test` runs more tests at once than there are cores, because most of them
# wait on peers, displays and time-outs; PROCESSORS marks tests that keep a core
# busy (speech decoding, floods) so that ctest gives them room, and COST (about the
# seconds one test takes) starts the long ones first so that they do not end the run
# alone.
function(sotto_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT;PROCESSORS;COST" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} sotto_testsupport GTest::gtest_main GTest::gmock)
  # Sanitizer builds run the tests several times slower (gunzipping 16 MiB in a
  # unit test took over 120 s under ThreadSanitizer on a loaded machine): ctest's
  # limit grows by this factor, and tests scale their own waits for slow
  # start-ups with SOTTO_TEST_SLOWDOWN.
  set(_slowdown 1)
  if(SANITIZE STREQUAL "thread")
    set(_slowdown 4)
  elseif(SANITIZE STREQUAL "address")
    set(_slowdown 2)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${_slowdown}")
  target_compile_definitions(${T_NAME} PRIVATE
    SOTTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SOTTO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    SOTTO_TEST_SLOWDOWN=${_slowdown})
  set(_env "")
  if(SANITIZE STREQUAL "thread")
    # Reports inside uninstrumented libpulse (the file says why each is there).
    set(_env ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan_libpulse.supp")
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS} COST ${T_COST} ${_env}
    DISCOVERY_TIMEOUT 60)
endfunction()

# sotto_asio_coroutines(target)
# For every target that compiles Asio coroutines. g++ 12 has two faults there:
# - at -O2 it reports a false mismatched-new-delete on Asio's coroutine frames
#   (the flag below turns that warning off for the target);
# - it mishandles temporaries built inside a co_await expression (a temporary
#   destroyed twice, a move-captured value still owned by the moved-from lambda).
#   The rule in all our coroutines: what is awaited is first made into a named
#   local, `auto op = f(...); co_await std::move(op);`, and initiation objects are
#   structs rather than move-capturing lambdas. Only asio::this_coro objects are
#   awaited directly.
function(sotto_asio_coroutines target)
  target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
endfunction()
