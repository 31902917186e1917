# Thin wrappers over scripts/ and CMake; see README.md.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: deps configure build run test bench fuzz clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-oculet $(BUILD)

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The benchmark: a Release build of its own (build-bench), with libjpeg-turbo to compare with.
# Arguments go through BENCH_ARGS, e.g. make bench BENCH_ARGS=--quick.
bench: deps
	scripts/install-deps libturbojpeg0-dev
	cmake -S . -B build-bench -DOCULET_BENCH=ON -DOCULET_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target oculet-bench
	build-bench/bench/oculet-bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
