# Thin wrappers over scripts/ and CMake; see README.md.
BUILD ?= build
JOBS  ?= $(shell nproc)
# The sanitizer build (clang, AddressSanitizer + UndefinedBehaviorSanitizer + LeakSanitizer,
# with the fuzz targets): make test runs the whole suite in it after the regular build's run.
SANITIZE_BUILD ?= build-sanitize
# Seconds each fuzz target runs under make fuzz.
FUZZ_SECONDS ?= 60

.PHONY: deps configure build run test test-regular sanitize-build test-sanitize bench bench-web fuzz clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-oculet $(BUILD)

# The regular build and its tests, then the sanitizer build and its tests.
test:
	$(MAKE) test-regular
	$(MAKE) test-sanitize

test-regular: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The sanitizers' settings hold for the whole sanitizer build, since gtest_discover_tests runs
# every test program once at build time to list its tests.
SANITIZER_TARGETS := sanitize-build test-sanitize fuzz
$(SANITIZER_TARGETS): export ASAN_OPTIONS = halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1:print_summary=1
$(SANITIZER_TARGETS): export UBSAN_OPTIONS = halt_on_error=1:print_stacktrace=1:report_error_type=1
$(SANITIZER_TARGETS): export LSAN_OPTIONS = suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
$(SANITIZER_TARGETS): export QT_QPA_PLATFORM = offscreen

sanitize-build: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DOCULET_SANITIZE=ON -DOCULET_FUZZ=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

test-sanitize: sanitize-build
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

# The benchmark: a Release build of its own (build-bench), with libjpeg-turbo to compare with.
# Arguments go through BENCH_ARGS, e.g. make bench BENCH_ARGS=--quick.
bench: deps
	scripts/install-deps libturbojpeg0-dev
	cmake -S . -B build-bench -DOCULET_BENCH=ON -DOCULET_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target oculet-bench
	build-bench/bench/oculet-bench $(BENCH_ARGS)

# The browser viewer against the running program: the window's frame rate and memory with 500
# idle and 50 long-polling clients at 1920x1080, then the page's frame rate in headless
# chromium at 640x480 and 1920x1080. Needs ports 9999 and 8931 free.
bench-web: build
	node bench/web/web_bench.js load $(BUILD)/app/oculet
	node bench/web/web_bench.js page $(BUILD)/app/oculet --size 640x480
	node bench/web/web_bench.js page $(BUILD)/app/oculet --size 1920x1080

# Each fuzz target for FUZZ_SECONDS on the corpus it has found so far and the project's seeds.
fuzz: sanitize-build
	fuzz/run-fuzz $(SANITIZE_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
