# Thin front end over CMake/Ninja. Every target installs missing dependencies first.
#   make test     sanitizer build (ASan+UBSan), then every unit and end-to-end test through ctest
#   make release  optimised build (-O2, no sanitizers) of the daemon and the benchmarks
#   make bench    release build, then run the benchmarks
#   make run      release build of the daemon, then orrindeld -regtest with the default data directory
#                 (options go in ARGS: make run ARGS="-datadir=/tmp/x -debug=net")
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
RELEASE_DIR ?= build/release

.PHONY: deps test build-test release bench run clean
ARGS ?=

deps:
	bash scripts/install-deps.sh

# The test build is optimised lightly and carries no debug information: both cost compile time, and sanitizer
# reports still name the functions. TEST_OPT="-O1 -g" gives a debuggable build.
TEST_OPT ?= -O1

build-test: deps
	@start=$$(date +%s); \
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRINDEL_SANITIZE=ON -DORRINDEL_WERROR=ON \
	    -DORRINDEL_RELWITHDEBINFO_FLAGS="$(TEST_OPT)" && \
	cmake --build $(TEST_DIR) -j $(JOBS) && \
	echo "build-test: built in $$(( $$(date +%s) - start )) s"

test: build-test
	@start=$$(date +%s); \
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900; rc=$$?; \
	echo "test: ran in $$(( $$(date +%s) - start )) s"; exit $$rc

release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORRINDEL_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

bench: release
	$(RELEASE_DIR)/bench/bench_orrindel

run: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORRINDEL_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target orrindeld
	$(RELEASE_DIR)/src/orrindeld -regtest $(ARGS)

clean:
	rm -rf build
