# Thin wrappers over scripts/ and CMake; see docs/building.md.
BUILD ?= build
JOBS  ?= $(shell nproc)
# The sanitizer build (clang, AddressSanitizer + UndefinedBehaviorSanitizer + LeakSanitizer,
# with the fuzz targets): make test runs the whole suite in it after the regular build's run.
SANITIZE_BUILD ?= build-sanitize
# The benchmark's Release build.
BENCH_BUILD ?= build-bench
# Seconds each fuzz target runs under make fuzz.
FUZZ_SECONDS ?= 60
# make fuzz-long: seconds per target, and how many targets run side by side.
FUZZ_LONG_SECONDS ?= 600
FUZZ_LONG_PARALLEL ?= 4
# The ThreadSanitizer build (clang), with only the tests labelled "threads": the frame pipeline
# and the frame service.
TSAN_BUILD ?= build-tsan
# The AArch64 cross build of the codec and its tests, run under qemu-aarch64.
AARCH64_BUILD ?= build-aarch64
# The machine make runs on (override to see another's path, e.g. HOST_ARCH=aarch64 make -n
# test). Only an x86-64 machine cross-builds the codec for AArch64; elsewhere the regular
# build's codec tests are the native ones. scripts/install-deps reads it too.
HOST_ARCH ?= $(shell uname -m)
export HOST_ARCH
CROSS_AARCH64 := $(filter x86_64,$(HOST_ARCH))

# Sub-makes (ours and CMake's) do not announce every directory they enter and leave.
MAKEFLAGS += --no-print-directory
# Where make was started (make -C does not change the shell's PWD): make run resolves a
# relative SARN_CAMERA path against it.
START_DIR := $(or $(PWD),$(CURDIR))

.PHONY: deps test-deps package-deps deb configure configure-tests build build-program run test test-regular sanitize-configure sanitize-build test-sanitize test-tsan test-aarch64 bench bench-configure bench-latency bench-publish bench-mqtt-relay bench-rtsp bench-web bench-live stress soak fleet fleet-1000 fuzz fuzz-long web-decoder clean

# What building and running need; test-deps adds what the tests need.
deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --tests

package-deps:
	scripts/install-deps --package

# The Debian package, built by dpkg-buildpackage from a copy of the source (see
# scripts/build-deb), then checked by lintian: $(DEB_OUT)/oculet_VERSION_ARCH.deb and its
# -dbgsym package, for this machine's architecture (an AArch64 board builds its own). A cross
# build (scripts/build-deb OUT --host-arch arm64) needs the other architecture's -dev packages
# in place of this machine's: in a chroot, not on a machine that also builds natively.
DEB_OUT ?= $(BUILD)/deb
deb: package-deps
	JOBS=$(JOBS) scripts/build-deb $(DEB_OUT) --lintian

# make run needs no test package: a fresh build folder is configured without the tests. Once
# make test has turned them on, the folder keeps them (their packages are installed by then).
configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DOCULET_TESTS=OFF)

configure-tests: test-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOCULET_TESTS=ON

build: configure-tests
	cmake --build $(BUILD) -j $(JOBS)

# Only the programs (oculet, oculet-frame, oculet-hub) and the camera SDK, so that the first
# run does not wait for the tests. RUN_ARGS go to the program, e.g. make run RUN_ARGS="--headless --record frames".
build-program: configure
	cmake --build $(BUILD) -j $(JOBS) --target oculet oculet-frame oculet-hub

run: build-program
	scripts/run-oculet $(BUILD) "$(START_DIR)" $(RUN_ARGS)

# The regular build and its tests, on x86-64 the AArch64 build's codec tests against the
# regular build's outputs, then the sanitizer builds and their tests.
test:
	$(MAKE) test-regular
	$(if $(CROSS_AARCH64),$(MAKE) test-aarch64)
	$(MAKE) test-sanitize
	$(MAKE) test-tsan

test-regular: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The sanitizers' settings hold for the whole sanitizer build, since gtest_discover_tests runs
# every test program once at build time to list its tests.
SANITIZER_TARGETS := sanitize-configure sanitize-build test-sanitize fuzz fuzz-long
$(SANITIZER_TARGETS): export ASAN_OPTIONS = halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1:print_summary=1
$(SANITIZER_TARGETS): export UBSAN_OPTIONS = halt_on_error=1:print_stacktrace=1:report_error_type=1
$(SANITIZER_TARGETS): export LSAN_OPTIONS = suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
$(SANITIZER_TARGETS): export QT_QPA_PLATFORM = offscreen

sanitize-configure: test-deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DOCULET_SANITIZE=ON -DOCULET_FUZZ=ON

sanitize-build: sanitize-configure
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

test-sanitize: sanitize-build
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

# The codec and its tests that need no Qt, cross-built for AArch64 and run under qemu; the test
# codec_outputs_match_host compares every output with the regular build's and with the golden
# frames. The toolchain is given only to a fresh folder (CMake keeps it, and warns when told again).
ifeq ($(CROSS_AARCH64),)
test-aarch64:
	@echo "make test-aarch64: the cross build runs on x86-64; on $(HOST_ARCH), make test-regular runs the codec's tests natively" >&2; exit 2
else
test-aarch64: build
	cmake -S . -B $(AARCH64_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOCULET_CODEC_ONLY=ON \
	  $(if $(wildcard $(AARCH64_BUILD)/CMakeCache.txt),,-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake) \
	  -DOCULET_HOST_BUILD=$(abspath $(BUILD))
	cmake --build $(AARCH64_BUILD) -j $(JOBS)
	cd $(AARCH64_BUILD) && ctest --output-on-failure -j $(JOBS)
endif

# Only the test programs the label selects are built (target oculet_thread_tests).
test-tsan: export TSAN_OPTIONS = halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp
test-tsan: export QT_QPA_PLATFORM = offscreen
test-tsan: test-deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DOCULET_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target oculet_thread_tests
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L threads

# The benchmark: a Release build of its own ($(BENCH_BUILD)), with libjpeg-turbo to compare with
# (frames back to back, and live: offered at the camera's 30 frames/s with the whole process's
# CPU time per frame), then the latency from grab to clients. Arguments go through BENCH_ARGS, e.g. make bench
# BENCH_ARGS=--quick (which makes the latency run short as well).
bench: bench-configure
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target oculet-bench
	$(BENCH_BUILD)/bench/oculet-bench $(BENCH_ARGS)
	$(MAKE) bench-latency LATENCY_ARGS="$(strip $(filter --quick,$(BENCH_ARGS)) $(LATENCY_ARGS))"
	$(MAKE) bench-rtsp RTSP_ARGS="$(strip $(filter --quick,$(BENCH_ARGS)) $(RTSP_ARGS))"

bench-configure: deps
	scripts/install-deps libturbojpeg0-dev
	cmake -S . -B $(BENCH_BUILD) -DOCULET_BENCH=ON -DOCULET_TESTS=OFF -DCMAKE_BUILD_TYPE=Release

# The latency from grab to a port-9999 client, a long-polling HTTP client, the page drawn in
# headless chromium (idle and with 100 other clients) and a picture decoded from RTSP over TCP,
# at 640x480 and 1920x1080, against the
# Release program, in a private network namespace. Options through LATENCY_ARGS, e.g.
# LATENCY_ARGS="--quick" (3 s phases) or "--seconds 60".
bench-latency: bench-configure
	scripts/install-deps python3 iproute2 nodejs chromium ffmpeg
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target oculet
	scripts/latency $(BENCH_BUILD) $(LATENCY_ARGS)
	scripts/rtsp-rate $(BENCH_BUILD) --latency $(filter --quick,$(LATENCY_ARGS))

# The RTSP output against the Release program at 1920x1080: the encoder's CPU per frame, the
# H.264 stream's rate beside the frame service's and the MJPEG stream's, the window's rate with
# 20 RTSP clients; in a private network namespace. Options through RTSP_ARGS (--quick,
# --bitrate KBPS, --seconds S, --camera SPEC).
bench-rtsp: bench-configure
	scripts/install-deps python3 iproute2 ffmpeg curl
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target oculet
	scripts/rtsp-rate $(BENCH_BUILD) $(RTSP_ARGS)

# The browser viewer against the running program: the window's frame rate and memory with 500
# idle and 50 long-polling clients at 1920x1080, and with 200 MJPEG clients (20 never
# reading), then the page's frame rate in headless
# chromium at 640x480 and 1920x1080. Needs ports 9999 and 8931 free.
bench-web: build
	node bench/web/web_bench.js load $(BUILD)/app/oculet
	node bench/web/web_bench.js mjpeg $(BUILD)/app/oculet
	node bench/web/web_bench.js page $(BUILD)/app/oculet --size 640x480
	node bench/web/web_bench.js page $(BUILD)/app/oculet --size 1920x1080
	node bench/web/web_bench.js page $(BUILD)/app/oculet --size 1920x1080 --without-simd

# The live frame rate of the program with the emulated camera, offscreen: by default 3840x2160
# at 60 frames/s for 15 s with the default threads, the median of the record's fps and the
# process's CPU time per frame. Options go through LIVE_ARGS, e.g. make bench-live
# LIVE_ARGS="--runs 3 --size 1920x1080 --threads 4", or "--picture FILE --headless --fps 30".
bench-live: build-program
	scripts/install-deps python3 iproute2
	scripts/live-rate $(BUILD) $(LIVE_ARGS)

# The frame service, the frame file and the HTTP viewer under hostile load, against the
# program itself (a benchmark, not a test; see docs/performance.md). Options go
# through STRESS_ARGS, e.g. make stress STRESS_ARGS=--quick, or STRESS_ARGS="--only http"
# (--only service) for one part.
stress: build-program
	scripts/install-deps python3 iproute2
	scripts/stress $(BUILD) $(STRESS_ARGS)

# The soak benchmark: the headless program at 1920x1080 for SOAK_SECONDS (default 600; 3600
# for the figure in docs/performance.md) with HTTP long polls, port-9999 readers, the camera stopped and
# started every 30 s and lost for 10 s every minute (reopened by itself), printing resident memory, descriptors and threads every minute (see the
# docs/performance.md). In a private network namespace.
SOAK_SECONDS ?= 600
soak: configure
	scripts/install-deps python3 iproute2
	cmake --build $(BUILD) -j $(JOBS) --target oculet-soak
	scripts/soak $(BUILD) $(SOAK_SECONDS)

# The fleet on this machine: a three-node NATS cluster, 50 boards (640x480, 10 frames/s), two
# hubs behind nginx and 1000 long-poll viewers for 60 s, one NATS node killed half-way (see the
# "make fleet" in docs/fleet.md). A benchmark in a private network namespace, in the benchmark's
# Release build; options through FLEET_ARGS, e.g. FLEET_ARGS="--boards 10 --viewers 200".
fleet: bench-configure
	scripts/install-deps nats-server nginx python3 iproute2
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target oculet oculet-hub oculet-fleet-boards
	scripts/fleet $(BENCH_BUILD) $(FLEET_ARGS)

# The hubs at scale: 1000 simulated cameras at 5 frames/s each (see docs/fleet.md).
fleet-1000:
	$(MAKE) fleet FLEET_ARGS="--cameras 1000 $(FLEET_ARGS)"

# What publishing a frame to NATS costs the board's thread, at 640x480 and 1920x1080, against a
# nats-server of its own (see docs/performance.md). In the benchmark's Release build, in a
# private network namespace; options through PUBLISH_ARGS, e.g. PUBLISH_ARGS="--frames 900".
bench-publish: bench-configure
	scripts/install-deps nats-server iproute2
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target oculet-bench-publish
	unshare -n sh -c 'ip link set lo up && exec "$$@"' bench-publish \
	  $(BENCH_BUILD)/bench/publish/oculet-bench-publish $(PUBLISH_ARGS)

# What the relay to the MQTT broker costs the board's thread per published snapshot, against a
# mosquitto of its own (see docs/performance.md). In the benchmark's Release build, in a private
# network namespace; options through RELAY_ARGS, e.g. RELAY_ARGS="--messages 5000".
bench-mqtt-relay: bench-configure
	scripts/install-deps mosquitto iproute2
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target oculet-bench-mqtt-relay
	unshare -n sh -c 'ip link set lo up && exec "$$@"' bench-mqtt-relay \
	  $(BENCH_BUILD)/bench/mqtt/oculet-bench-mqtt-relay $(RELAY_ARGS)

# Each fuzz target for FUZZ_SECONDS on the corpus it has found so far and the project's seeds.
fuzz: sanitize-build
	fuzz/run-fuzz $(SANITIZE_BUILD) $(FUZZ_SECONDS)

# The long run: every fuzz target for FUZZ_LONG_SECONDS, FUZZ_LONG_PARALLEL of them at once.
# It needs only the fuzz targets, not the sanitizer build's tests.
fuzz-long: sanitize-configure
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target oculet_fuzz_targets
	FUZZ_PARALLEL=$(FUZZ_LONG_PARALLEL) fuzz/run-fuzz $(SANITIZE_BUILD) $(FUZZ_LONG_SECONDS)

# The page's decoder: services/viewer/web/decoder.wasm and decoder-simd.wasm are generated code, kept in
# the repository so that make run needs no emscripten. This rebuilds both from their sources;
# make test fails while a committed file differs from what they build.
web-decoder: configure
	scripts/install-deps emscripten
	cmake --build $(BUILD) --target oculet_web_decoder

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(AARCH64_BUILD) $(BENCH_BUILD)
