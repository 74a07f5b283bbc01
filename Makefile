# The two everyday commands: `make demo` plays the demo, `make test` runs the tests.
# Each installs what is missing, configures and builds first.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: demo test build deps asan release bench docs format clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

# The demo needs only the app binary, not the tests. The first run says what it does as it goes.
demo: deps
	@test -f build/$(PRESET)/build.ninja || echo "Configuring the build in build/$(PRESET)…"
	@cmake --preset $(PRESET) >/dev/null
	@test -x build/$(PRESET)/velto-vavo || echo "Building the app (velto-vavo; a few minutes the first time)…"
	@cmake --build --preset $(PRESET) -j $(JOBS) --target velto-vavo
	@build/$(PRESET)/velto-vavo

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

release:
	@$(MAKE) --no-print-directory build PRESET=release

# The benchmarks, optimised; each figure is printed beside its baseline (docs/performance.md).
bench:
	@$(MAKE) --no-print-directory build PRESET=bench
	@build/bench/bench/velto-bench $(BENCH_ARGS)

# The command reference in docs/scenarios.md, made anew from the command tables.
docs:
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS) --target docs

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
