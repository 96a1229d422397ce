# The two everyday commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
export CMAKE_GENERATOR ?= Ninja

.PHONY: deps build run test fuzz format clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSIK_BUILD_APP=ON >/dev/null
	@cmake --build $(BUILD)

run: build
	@scripts/run-app $(BUILD)

test: deps
	@scripts/test

fuzz: deps
	@scripts/fuzz

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-*
