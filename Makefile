# The README's commands. Every target configures and builds what it needs from scratch.
PRESET ?= release
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
FUZZ_SECONDS ?= 60
export TARVO_SOURCE_DIR := $(CURDIR)

.PHONY: all deps build test reliability soak demo demo-gui gui-screenshots bench tsan asan fuzz package package-test format tidy clean

all: build

deps:
	scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

# The whole suite: unit, integration and end-to-end tests against simulated instruments.
test: build
	ctest --preset $(PRESET) -j $(JOBS) $(CTEST_ARGS)

# Every fault at every step of an update (long: hours; two rows at a time, resumable, a part with
# ROWS='*LinkDropped_*'), and 1000 connect/command/disconnect cycles on the LAN and on a serial line.
# Their bounded forms run with `make test`.
ROWS ?= *
reliability: build
	scripts/reliability-table.sh build/$(PRESET) '$(ROWS)'

soak: build
	TARVO_BIN_DIR=$(CURDIR)/build/$(PRESET)/bin TARVO_SOAK_CYCLES=1000 TARVO_SOAK_HOLD_S=300 build/$(PRESET)/bin/soak_tests

# The main job on the simulated lab.
demo: build
	scripts/demo.sh build/$(PRESET)

# The operator program on the simulated lab, to try on a desktop.
demo-gui: build
	scripts/demo-gui.sh build/$(PRESET)

# Screenshots of MliftGUI for the manual (docs/images/), rendered under a virtual X server.
gui-screenshots: build
	scripts/gui-screenshots.sh build/$(PRESET)

# Benchmarks print their figures side by side with the baseline they are measured against.
bench: build
	scripts/run-benchmarks.sh build/$(PRESET)

# Everything but the GUI under ThreadSanitizer, against a Cap'n Proto/KJ built once with it
# (build/tsan-capnproto). Every instrumented process, the servers and simulators the tests start
# included, writes its reports to build/tsan/tsan-reports: a report fails the run even when the test
# whose process raised it passed.
TSAN_REPORTS := $(CURDIR)/build/tsan/tsan-reports
tsan: deps
	JOBS=$(JOBS) scripts/build-tsan-capnproto.sh
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$(TSAN_REPORTS)/report" \
	  ctest --preset tsan -j $(JOBS) $(CTEST_ARGS); status=$$?; \
	  if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then \
	    cat $(TSAN_REPORTS)/*; echo "tsan: reports in $(TSAN_REPORTS)"; exit 1; \
	  fi; exit $$status

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) $(CTEST_ARGS)

# libFuzzer targets over every parser of outside input, each for a bounded time.
fuzz: deps
	cmake --preset fuzz -DTARVO_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz -j $(JOBS) $(CTEST_ARGS)

# Debian packages of the programs, the operator program, the simulator and the libraries, built with the
# distribution's own tooling into build/packages/ and checked with lintian.
package:
	scripts/install-deps.sh package
	scripts/build-packages.sh build/packages

# Installs the packages into this machine and runs them as a new user (root only; removes them again).
package-test:
	scripts/install-deps.sh package
	scripts/package-test.sh

format:
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs -r clang-format -i

tidy: build
	git ls-files 'src/*.cpp' | xargs -r clang-tidy -p build/$(PRESET) --quiet

clean:
	rm -rf build
