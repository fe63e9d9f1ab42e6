# The two set-up commands of README.md: `make run` and `make test`. Both install what is missing
# first (scripts/bootstrap), so they work on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)

.PHONY: run test build build-test bootstrap bench clean

run: bootstrap build
	./build/release/korvaset

build:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

test: bootstrap build-test
	ctest --preset test -j $(JOBS)

build-test:
	cmake --preset test
	cmake --build --preset test -j $(JOBS)

bench: bootstrap build-test
	./scripts/bench

bootstrap:
	./scripts/bootstrap

clean:
	rm -rf build
