# The two commands of the README. Everything else is CMake and CTest.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build ui run test test-sanitize test-asan test-tsan fuzz bench clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The build makes the web UI too: ui/ into static/, which is build output and not in git.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The web UI alone.
ui: configure
	@cmake --build $(BUILD) --target mossdeck_ui

run: build
	$(BUILD)/mossdeck

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Sanitizer builds, each in a folder of its own: the unit and integration suites under
# ASan+UBSan; under TSan the engine's tests and the reliability suite (the engine inside
# the real server, through crashes, CLI faults and hostile clients). Any sanitizer report fails, also one from a
# server or fake CLI that a test started (tests/sanitize/ctest.sh).
# Line tables are all a report needs. ASan+UBSan code unoptimised and with line tables
# only builds six times faster than at -O2 with full debug information, and the suite
# waits on its servers and CLIs far more than it computes; TSan needs -O1 to run at a
# usable speed.
SAN_CONFIG = -G Ninja -DMOSSDECK_BENCH=OFF
ASAN_CONFIG = $(SAN_CONFIG) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DMOSSDECK_SANITIZE=address,undefined
# Only the targets below are built there, and an install of that tree (the self-update test
# makes one) must find every program it installs, so the desktop app is left out.
TSAN_CONFIG = $(SAN_CONFIG) -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DMOSSDECK_SANITIZE=thread \
  -DMOSSDECK_DESKTOP=OFF
TSAN_TARGETS = engine_test engine_run_test engine_server_test engine_real_cli_test mossdeck fake_claude \
  reliability_crash_test reliability_faults_test reliability_hostile_test reliability_login_guard_test \
  reliability_front_door_test reliability_run_marks_test reliability_settings_faults_test \
  reliability_big_files_test agents_test agents_integration_test agents_real_cli_test cliadmin_test cliadmin_server_test vault_test vault_server_test scheduling_test schedules_server_test \
  custom_test custom_integration_test \
  remote_test remote_tunnel_test remote_server_test \
  progression_test feedback_test \
  update_test update_server_test \
  chat_test conversation_server_test \
  accounts_test accounts_server_test \
  shell_core_test

test-sanitize: test-asan test-tsan

# The tests that drive GTK windows (label gtk) stay out: GTK and fontconfig keep caches for
# the life of the process, which LeakSanitizer reports as leaks; the shell's own decisions
# are in desktop/core, whose tests run here.
test-asan: bootstrap
	@cmake -S . -B build-asan $(ASAN_CONFIG) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	tests/sanitize/ctest.sh build-asan/sanitizer-logs --test-dir build-asan -j $(JOBS) -LE 'e2e|ui|gtk'

test-tsan: bootstrap
	@cmake -S . -B build-tsan $(TSAN_CONFIG) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	tests/sanitize/ctest.sh build-tsan/sanitizer-logs --test-dir build-tsan/tests/unit/engine \
	  --test-dir build-tsan/tests/integration/engine --test-dir build-tsan/tests/integration/reliability \
	  --test-dir build-tsan/tests/unit/agents --test-dir build-tsan/tests/integration/agents \
	  --test-dir build-tsan/tests/unit/cliadmin --test-dir build-tsan/tests/integration/cliadmin \
	  --test-dir build-tsan/tests/unit/vault --test-dir build-tsan/tests/integration/vault \
	  --test-dir build-tsan/tests/unit/scheduling --test-dir build-tsan/tests/integration/scheduling \
	  --test-dir build-tsan/tests/unit/custom --test-dir build-tsan/tests/integration/custom \
	  --test-dir build-tsan/tests/unit/remote --test-dir build-tsan/tests/integration/remote \
	  --test-dir build-tsan/tests/unit/progression --test-dir build-tsan/tests/unit/feedback \
	  --test-dir build-tsan/tests/unit/update --test-dir build-tsan/tests/integration/update \
	  --test-dir build-tsan/tests/unit/chat --test-dir build-tsan/tests/integration/conversation \
	  --test-dir build-tsan/tests/unit/accounts --test-dir build-tsan/tests/integration/accounts \
	  --test-dir build-tsan/tests/unit/desktop -j $(JOBS)

# The libFuzzer harnesses of tests/fuzz (clang), each run FUZZ_SECONDS from its seeds.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DMOSSDECK_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	FUZZ_JOBS=$(JOBS) tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	@cat bench/README.md

clean:
	rm -rf $(BUILD)
