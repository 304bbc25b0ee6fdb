# Front door. `make run` plays the main job, `make test` builds and runs every test.
JOBS      ?= $(shell nproc)
CMAKE_GEN ?= $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CTEST_ARGS ?=

.PHONY: all build run demo-linux test sanitize tsan bench fuzz clean

all: build

build/CMakeCache.txt:
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: build/CMakeCache.txt
	cmake --build build -j $(JOBS)

run: build
	./build/host/mirlts-host --demo

# The same cycle on real sockets, as root: two network namespaces it creates and removes again.
demo-linux: build
	./build/host/mirlts-host --demo --backend linux

test: build
	cd build && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# AddressSanitizer + UndefinedBehaviorSanitizer build of every test.
sanitize:
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DMIRLTS_ASAN=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# ThreadSanitizer build of the tests that run threads: suites named *Concurrency* or *Threads*.
# Built with clang when present, so CI also proves the second compiler.
TSAN_CC ?= $(shell command -v clang >/dev/null 2>&1 && echo "CC=clang CXX=clang++")
tsan:
	$(TSAN_CC) cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRLTS_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) -R 'Concurrency|Threads' $(CTEST_ARGS)

# Every benchmark pinned, with repetitions, then the table of goals (also build/bench/results.json).
bench: build
	python3 bench/report.py build/bench

# Each target starts from its seed corpus and dictionary in fuzz/; what it finds new goes to
# build-fuzz/corpus/, never into the source tree.
fuzz:
	CXX=clang++ CC=clang cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRLTS_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)
	@for f in build-fuzz/fuzz/*_fuzz; do \
		[ -x "$$f" ] || continue; n=$$(basename "$$f"); mkdir -p "build-fuzz/corpus/$$n"; \
		"$$f" -max_total_time=30 -dict="fuzz/$$n.dict" "build-fuzz/corpus/$$n" "fuzz/corpus/$$n" || exit 1; \
	done

clean:
	rm -rf build build-asan build-tsan build-fuzz
