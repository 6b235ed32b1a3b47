# Front end for the CMake build. See README.md.
#   make deps    install every Debian package the project needs (idempotent)
#   make build   deps, then build into build/
#   make test    build, then run every test (all ctest labels)
#   make run     build, then run the app (it starts the bundled recognition server itself)
#   make package build, then the Debian package build/sotto_<version>_<arch>.deb
#   make format  clang-format every C++ file in place (.clang-format)
#   make fuzz    the libFuzzer targets (clang, ASan+UBSan) into build-fuzz/, each run
#                FUZZ_TIME seconds (60) or FUZZ_RUNS executions; FUZZ_TARGETS picks some
# Variables: SANITIZE=address|thread (separate build folder), CI=true (warnings are errors),
#            LABEL=unit|integration|desktop|e2e (run only one label), BUILD_DIR=...,
#            JOBS (build jobs, 2), TEST_JOBS (tests at once: 6, or 2 with a sanitizer)

SANITIZE ?=
CI ?=
LABEL ?=
JOBS ?= 2

ifeq ($(SANITIZE),address)
BUILD_DIR ?= build-asan
BUILD_TYPE ?= Debug
else ifeq ($(SANITIZE),thread)
BUILD_DIR ?= build-tsan
BUILD_TYPE ?= Debug
else
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
endif

# Tests at once. Most tests wait on peers, displays and time-outs rather than
# compute, and the ones that keep a core busy ask ctest for two slots (PROCESSORS);
# under a sanitizer everything computes. On two cores six at once fill the waits
# (about 60 s for the suite, 75 s with four; eight gain nothing more).
ifeq ($(SANITIZE),)
TEST_JOBS ?= 6
else
TEST_JOBS ?= 2
endif

CMAKE_ARGS := -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DSANITIZE=$(SANITIZE)
ifeq ($(CI),true)
CMAKE_ARGS += -DSOTTO_WERROR=ON
endif

CTEST_ARGS := --output-on-failure -j $(TEST_JOBS) --timeout 600
ifneq ($(LABEL),)
CTEST_ARGS += -L $(LABEL)
endif

.PHONY: all deps configure build test run clean bench package format fuzz

all: build

deps:
	@./scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest $(CTEST_ARGS)

bench: build
	$(BUILD_DIR)/sotto-bench

package: build
	cd $(BUILD_DIR) && cpack -G DEB

run: build
	./scripts/run.sh $(BUILD_DIR)

fuzz:
	CI=$(CI) FUZZ_TIME=$(FUZZ_TIME) FUZZ_RUNS=$(FUZZ_RUNS) FUZZ_TARGETS="$(FUZZ_TARGETS)" ./scripts/fuzz.sh

format:
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
