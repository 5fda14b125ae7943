# Thin front end over CMake/Ninja. Every target installs missing dependencies first.
#   make test     sanitizer build (ASan+UBSan), then every unit and end-to-end test through ctest
#   make release  optimised build (-O2, no sanitizers) of the daemon and the benchmarks
#   make bench    release build, then run the benchmarks
#   make run      release build of the daemon, then orrindeld -regtest with the default data directory, reachable
#                 from this machine only (options go in ARGS: make run ARGS="-datadir=/tmp/x -debug=net")
#   make tsan     ThreadSanitizer build of the daemon alone under build/tsan (not part of make test); run it under load
#                 with test/tsan/mixed_load.py
#   make fuzz TARGET=<name> SECONDS=<n>
#                 clang/libFuzzer build under build/fuzz, then one fuzz target for n seconds (default 600) over its
#                 committed corpus; TARGET=list names the targets, MERGE=1 minimises the new inputs into the corpus
#                 (SECONDS=0 MERGE=1: only the minimising)
# Compiler processes at once: one per core, but no more than the memory free when the build starts holds at UNIT_MB
# each (a unity unit of the sanitizer test build peaks at about 1.2 GB resident, the release build's at less), so that a
# machine with many cores and little memory per core builds rather than has a compiler killed. Tests at once under
# ctest: one per core. JOBS=n sets both.
UNIT_MB ?= 1536
ifeq ($(origin JOBS),undefined)
BUILD_JOBS = $$(bash scripts/build-jobs.sh $(UNIT_MB))
else
BUILD_JOBS = $(JOBS)
endif
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
RELEASE_DIR ?= build/release
FUZZ_DIR ?= build/fuzz
TSAN_DIR ?= build/tsan
TARGET ?= list
SECONDS ?= 600
MERGE ?= 0

.PHONY: deps test build-test release bench run tsan fuzz clean
ARGS ?=

deps:
	bash scripts/install-deps.sh

# The test build is optimised lightly and carries no debug information: both cost compile time, and sanitizer
# reports still name the functions. TEST_OPT="-O1 -g" gives a debuggable build.
TEST_OPT ?= -O1
# The tests' own code is compiled at -Og on top: half the
# compile time of -O1, and the libraries under test keep TEST_OPT.
TEST_CODE_OPT ?= -Og

# The benchmarks are left out of the test build: nothing in it runs them, and they cost a twelfth of its compile
# time. `make release` and `make bench` build them, with the optimisation they are measured at.
build-test: deps
	@start=$$(date +%s); \
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRINDEL_SANITIZE=ON -DORRINDEL_WERROR=ON \
	    -DORRINDEL_BUILD_BENCH=OFF \
	    -DORRINDEL_RELWITHDEBINFO_FLAGS="$(TEST_OPT)" -DORRINDEL_TEST_CODE_FLAGS="$(TEST_CODE_OPT)" && \
	jobs=$(BUILD_JOBS) && echo "build-test: $$jobs compiler processes at once" && \
	cmake --build $(TEST_DIR) -j $$jobs && \
	echo "build-test: built in $$(( $$(date +%s) - start )) s"

test: build-test
	@start=$$(date +%s); \
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900; rc=$$?; \
	echo "test: ran in $$(( $$(date +%s) - start )) s"; exit $$rc

release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORRINDEL_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(BUILD_JOBS)

bench: release
	$(RELEASE_DIR)/bench/bench_orrindel

# A regtest node started to try things out stays on this machine: no port mapping on the router, no onion
# service, no discovery of its own public addresses, and its P2P listener on the loopback address only.
RUN_LOCAL_ONLY = -natpmp=0 -upnp=0 -listenonion=0 -discover=0 -bind=127.0.0.1

run: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORRINDEL_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(BUILD_JOBS) --target orrindeld
	$(RELEASE_DIR)/src/orrindeld -regtest $(RUN_LOCAL_ONLY) $(ARGS)

# The ThreadSanitizer build: the daemon alone (its unit tests and benchmarks would double the build for nothing the
# load script runs), -O1 with line tables so the reports name files and lines.
tsan: deps
	@start=$$(date +%s); \
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRINDEL_TSAN=ON -DORRINDEL_WERROR=ON \
	    -DORRINDEL_BUILD_TESTS=OFF -DORRINDEL_BUILD_BENCH=OFF -DORRINDEL_RELWITHDEBINFO_FLAGS="-O1 -g1" && \
	cmake --build $(TSAN_DIR) -j $(BUILD_JOBS) --target orrindeld && \
	echo "tsan: built in $$(( $$(date +%s) - start )) s"

# The fuzzing build instruments every library for coverage and compiles with clang, so it has a directory of its own.
fuzz:
	bash scripts/install-deps.sh --fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRINDEL_FUZZ=ON \
	    -DORRINDEL_BUILD_TESTS=OFF -DORRINDEL_BUILD_BENCH=OFF -DORRINDEL_RELWITHDEBINFO_FLAGS="-O1 -gline-tables-only"
	cmake --build $(FUZZ_DIR) -j $(BUILD_JOBS) --target fuzz
	MERGE=$(MERGE) bash test/fuzz/run.sh $(FUZZ_DIR) $(TARGET) $(SECONDS)

clean:
	rm -rf build
