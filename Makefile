# The two everyday commands: `make run` and `make test`. Both install what is missing first:
# `make run` only what building and running the app needs, `make test` everything the tests use.
BUILD ?= build
RUN_BUILD ?= build-run
export CMAKE_GENERATOR ?= Ninja

.PHONY: deps run-deps build run deb test fuzz format clean

deps:
	@scripts/install-deps

run-deps:
	@scripts/install-deps run

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSIK_BUILD_APP=ON >/dev/null
	@cmake --build $(BUILD)

# The app, the terminal front end and the helper, in a build folder of their own without tests;
# run again with nothing changed, it builds nothing.
run: run-deps
	@cmake -S . -B $(RUN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSIK_BUILD_APP=ON \
		-DVESSIK_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RUN_BUILD)
	@scripts/run-app $(RUN_BUILD)

# The Debian package, dist/vessik_VERSION_ARCH.deb; install it with `sudo apt install ./dist/...`.
deb: run-deps
	@scripts/build-deb

test: deps
	@scripts/test

fuzz: deps
	@scripts/fuzz

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-* dist
