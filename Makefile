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

build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRINDEL_SANITIZE=ON -DORRINDEL_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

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
