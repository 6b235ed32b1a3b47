#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz with clang, ASan and UBSan into their
# own folder, then runs each one from its committed seeds with its dictionary and
# prints executions, coverage and findings per target.
#
# Environment:
#   FUZZ_BUILD_DIR  build folder (build-fuzz)
#   FUZZ_TARGETS    targets to run, blank-separated (all of them)
#   FUZZ_TIME       seconds per target (60); FUZZ_RUNS, when set, runs that many
#                   executions instead
#   FUZZ_BUILD_ONLY=1  build, do not run
#   CI=true         warnings are errors
# Campaigns run under nice -n 19, one target at a time. The growing corpus and any
# crashing input stay in the build folder ($FUZZ_BUILD_DIR/fuzz/{corpus,artifacts}).
set -eu
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-2}

# clang and its runtime libraries are needed only here, not by the normal build.
missing=""
for p in clang libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends $missing
fi

werror=""
if [ "${CI:-}" = "true" ]; then werror="-DSOTTO_WERROR=ON"; fi
# -O1 with assertions kept (no NDEBUG): what libFuzzer's documentation suggests.
# shellcheck disable=SC2086
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -g" -DCMAKE_C_FLAGS_FUZZ="-O1 -g" \
  -DSOTTO_FUZZ=ON $werror
cmake --build "$BUILD" --target fuzzers -j "$JOBS"
if [ "${FUZZ_BUILD_ONLY:-}" = "1" ]; then exit 0; fi

dict_of() {
  case "$1" in
    fuzz_volcano_response) echo volcano ;;
    fuzz_config) echo toml ;;
    fuzz_wav) echo wav ;;
    fuzz_safetensors_header) echo safetensors ;;
    fuzz_tokenizer_load) echo tokenizer ;;
    fuzz_server_session | fuzz_server_protocol) echo server ;;
    *) echo json ;;
  esac
}

ALL="fuzz_volcano_response fuzz_selfhost_server_frame fuzz_selfhost_client_frame fuzz_config fuzz_history fuzz_wav fuzz_server_protocol fuzz_server_session fuzz_safetensors_header fuzz_tokenizer_load"
TARGETS=${FUZZ_TARGETS:-$ALL}
if [ -n "${FUZZ_RUNS:-}" ]; then
  budget="-runs=$FUZZ_RUNS"
else
  budget="-max_total_time=${FUZZ_TIME:-60}"
fi

failed=""
summary=""
for t in $TARGETS; do
  work="$BUILD/fuzz/corpus/$t"
  artifacts="$BUILD/fuzz/artifacts/$t"
  log="$BUILD/fuzz/$t.log"
  mkdir -p "$work" "$artifacts"
  echo "== $t ($budget)"
  status=0
  nice -n 19 "$BUILD/fuzz/$t" "$budget" -dict="tests/fuzz/dict/$(dict_of "$t").dict" \
    -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
  corpus=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -n 1)
  line="$t: ${execs:-?} executions (${rate:-?}/s), ${cov:-no coverage line}, ${corpus:-}"
  if [ "$status" -ne 0 ]; then
    line="$line, FAILED (status $status, see $log and $artifacts)"
    failed="$failed $t"
    tail -n 40 "$log"
  fi
  echo "$line"
  summary="$summary$line
"
done
echo
echo "== summary"
printf '%s' "$summary"
if [ -n "$failed" ]; then
  echo "findings in:$failed"
  exit 1
fi
