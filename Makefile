# Entry points for people and CI. Each target installs what is missing first.
.PHONY: deps build demo check check-sanitize check-tsan fuzz bench clean

deps:
	@scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default

demo: build
	@scripts/demo build/default

check: build
	ctest --preset default

check-sanitize: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

check-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	ctest --preset fuzz

bench: build
	cmake --build --preset default --target run-benches


clean:
	rm -rf build
