# The two everyday commands: `make run` and `make test`. Everything else is CMake presets:
# `host` (sanitizers, what the tests run) and `release` (optimised, what people run).
JOBS ?= $(shell tools/jobs.sh)
PREFIX ?= /usr/local
ELF := build/firmware/sinuvo.elf
SIM := build/release/sinuvo-sim

.PHONY: all deps firmware host release tsan run test bench figures speed install flash board-test clean

all: firmware host release

deps:
	@tools/install-deps.sh

firmware: deps
	cmake --preset firmware >/dev/null
	cmake --build --preset firmware -j $(JOBS)

host: deps firmware
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

release: deps firmware
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# ThreadSanitizer on the tests that drive the observers' threads (the build preset names them).
tsan: deps firmware
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)

# The console in this terminal and the bench page in a browser, on the same board.
run: release
	$(SIM) --web 8042 $(ELF)

# The optimised build is part of the test: a warning that only -O3 shows fails here too.
# The ThreadSanitizer run has address-space randomisation off where the host allows it:
# GCC 12's run time cannot map its shadow memory where a kernel randomises with more bits
# (vm.mmap_rnd_bits 32).
NO_ASLR := $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)
test: release host tsan
	ctest --preset host -j $(JOBS)
	$(NO_ASLR) ctest --preset tsan -j $(JOBS)

bench: release
	tools/run-benchmarks.sh build/release

figures: release
	tools/figures.py build/release

# This tree's speed beside an earlier commit's, in one run: make speed BASE=<commit>
speed: release
	@test -n "$(BASE)" || { echo "make speed: say which commit to compare with: make speed BASE=<commit>" >&2; exit 2; }
	tools/speed-goals.py $(BASE)

install: release
	cmake --install build/release --prefix $(PREFIX)

flash: firmware
	tools/flash.sh $(ELF)

# The example scenarios a real board can run, on the flashed board behind PORT.
board-test: release
	@if [ -z "$(PORT)" ]; then echo "usage: make board-test PORT=/dev/ttyUSB0" >&2; exit 2; fi
	SINUVO_SIM=$(SIM) tools/board-test.sh $(PORT)

clean:
	rm -rf build
