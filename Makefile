# The two commands of the README. Both set up a fresh Debian 12 machine first.
.PHONY: run test bootstrap web build-dev build-tsan build-release bench lint clean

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

build-release: web
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target tracklume tracklume-headless

run: build-release
	./build/release/tracklume

test: build-dev build-tsan
	ctest --preset tsan
	ctest --preset dev

bench: web
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	@bash scripts/bench

lint:
	@bash scripts/lint

clean:
	rm -rf build
