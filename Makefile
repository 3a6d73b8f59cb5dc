# The two everyday commands: `make run` and `make test`. Everything else is CMake presets.
JOBS ?= $(shell n=$$(nproc); [ $$n -gt 4 ] && n=4; echo $$n)
ELF := build/firmware/sinuvo.elf
SIM := build/host/sinuvo-sim

.PHONY: all deps firmware host run test bench flash board-test clean

all: firmware host

deps:
	@tools/install-deps.sh

firmware: deps
	cmake --preset firmware >/dev/null
	cmake --build --preset firmware -j $(JOBS)

host: deps firmware
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

run: host
	$(SIM) $(ELF)

test: host
	ctest --preset host -j $(JOBS)

bench: deps firmware
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	tools/run-benchmarks.sh

flash: firmware
	tools/flash.sh $(ELF)

# The example scenarios a real board can run, on the flashed board behind PORT.
board-test: host
	@if [ -z "$(PORT)" ]; then echo "usage: make board-test PORT=/dev/ttyUSB0" >&2; exit 2; fi
	SINUVO_SIM=$(SIM) tools/board-test.sh $(PORT)

clean:
	rm -rf build
