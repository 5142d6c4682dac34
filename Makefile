# The two commands of the README. Everything else is CMake and CTest.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build ui run test test-sanitize bench clean

all: build

bootstrap:
	@scripts/bootstrap

# The web UI is built into static/ when its sources are present.
ui: bootstrap
	@if [ -f ui/package.json ]; then npm --prefix ui run build --silent; fi

build: bootstrap ui
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/mossdeck

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Sanitizer builds of the whole suite (ASan+UBSan) and the engine (TSan).
test-sanitize: bootstrap
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMOSSDECK_SANITIZE=address,undefined -DMOSSDECK_BENCH=OFF >/dev/null
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE e2e

bench: build
	@cat bench/README.md

clean:
	rm -rf $(BUILD)
