# The two commands of the README. Both set up a fresh Debian 12 machine first.
.PHONY: run test bootstrap web build-dev build-tsan build-release build-fuzz bench fuzz lint clean

JOBS ?= $(shell nproc)

bootstrap:
	@bash scripts/bootstrap

# The built pages that the window embeds.
web: bootstrap
	@if [ -f web/package.json ]; then cd web && npm run --silent build; fi

build-dev: web
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

build-tsan: bootstrap
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target tracklume_tsan_tests

# The libFuzzer targets (clang); `make test` runs each briefly, `make fuzz` for longer.
build-fuzz: bootstrap
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

build-release: web
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target tracklume tracklume-headless

run: build-release
	./build/release/tracklume

test: build-dev build-tsan build-fuzz
	ctest --preset tsan
	ctest --preset dev
	ctest --preset fuzz

bench: web
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	@bash scripts/bench

fuzz:
	@bash scripts/fuzz

lint:
	@bash scripts/lint

clean:
	rm -rf build
