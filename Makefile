# Front door. `make run` plays the main job, `make test` builds and runs every test.
JOBS      ?= $(shell nproc)
CMAKE_GEN ?= $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CTEST_ARGS ?=
PREFIX    ?= /usr/local
# DESTDIR is read from the environment by `cmake --install`, as in any staged install.

.PHONY: all build run demo-linux werror test sanitize tsan release reduced lint format format-check bench fuzz install clean

all: build

# Configure whenever the generated build files are missing: a configure that failed (a package
# not yet installed) leaves a cache behind but no build files, and the next `make` tries again.
BUILD_FILE := build/$(if $(CMAKE_GEN),build.ninja,Makefile)
$(BUILD_FILE):
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD_FILE)
	cmake --build build -j $(JOBS)

# The demo needs only the host binary.
run: $(BUILD_FILE)
	cmake --build build -j $(JOBS) --target mirlts-host
	./build/host/mirlts-host --demo

# The same cycle on real sockets, as root: two network namespaces it creates and removes again.
demo-linux: $(BUILD_FILE)
	cmake --build build -j $(JOBS) --target mirlts-host
	./build/host/mirlts-host --demo --backend linux

# Developers' builds treat warnings as errors; a user's plain build does not.
werror: $(BUILD_FILE)
	@grep -q '^MIRLTS_WERROR:BOOL=ON' build/CMakeCache.txt || cmake -S . -B build -DMIRLTS_WERROR=ON

test: werror
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

install: $(BUILD_FILE)
	cmake --build build -j $(JOBS) --target mirlts-host mirltsctl mirlts-agent
	cmake --install build --prefix "$(PREFIX)" --strip

# AddressSanitizer + UndefinedBehaviorSanitizer build of every test.
sanitize:
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DMIRLTS_ASAN=ON -DMIRLTS_WERROR=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# ThreadSanitizer build of the tests that run threads: suites named *Concurrency* or *Threads*, and
# the real host's suites (Linux*), whose backend runs a packet thread beside its keepers.
# Built with clang when present, so CI also proves the second compiler.
TSAN_CC ?= $(shell command -v clang >/dev/null 2>&1 && echo "CC=clang CXX=clang++")
tsan:
	$(TSAN_CC) cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRLTS_TSAN=ON \
		-DMIRLTS_WERROR=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) -R 'Concurrency|Threads|Linux' $(CTEST_ARGS)

# The optimised build a user gets from `cmake -DCMAKE_BUILD_TYPE=Release`, with warnings as errors
# so that -O3's extra analysis is checked too. RELEASE_CC picks the compiler (CC=clang CXX=clang++).
RELEASE_CC ?=
release:
	$(RELEASE_CC) cmake -S . -B build-release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DMIRLTS_WERROR=ON
	cmake --build build-release -j $(JOBS)

# Both tools as a user without GoogleTest and without the netfilter libraries builds them: the
# configure finds no test framework (tests off) and no pkg-config module (an empty search path), and
# must say what the real host's backend is missing.
reduced:
	mkdir -p build-reduced/no-pkgconfig
	PKG_CONFIG_LIBDIR=$(CURDIR)/build-reduced/no-pkgconfig cmake -S . -B build-reduced $(CMAKE_GEN) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRLTS_WERROR=ON -DMIRLTS_LTO=OFF -DMIRLTS_TESTS=OFF \
		-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >build-reduced/configure.log 2>&1 \
		|| { cat build-reduced/configure.log; exit 1; }
	cat build-reduced/configure.log
	grep -q "real host's backend (--backend linux) is not built: missing libmnl" build-reduced/configure.log
	cmake --build build-reduced -j $(JOBS) --target mirlts-host mirltsctl
	./build-reduced/host/mirlts-host --version && ./build-reduced/controller/mirltsctl --version

# The checks of the tree itself (also among `make test`'s tests): rooms include only what they
# declare, no function over 100 lines outside tests, and the format.
CLANG_FORMAT ?= $(shell command -v clang-format-14 || command -v clang-format)
lint: $(BUILD_FILE)
	cmake -S . -B build >/dev/null
	python3 tools/check_rooms.py . build/rooms.txt
	python3 tools/long_functions.py .
	$(MAKE) --no-print-directory format-check

format:
	git ls-files '*.cpp' '*.h' | xargs $(CLANG_FORMAT) -i

format-check:
	@n=$$(git ls-files '*.cpp' '*.h' | xargs $(CLANG_FORMAT) --dry-run 2>&1 | grep -c 'warning:'); \
	echo "format: $$n line(s) differ from .clang-format"; test $$n -eq 0

# Every benchmark pinned, with repetitions, then the table of goals (also build/bench/results.json).
bench: build
	python3 bench/report.py build/bench

# Each target starts from its seed corpus and dictionary in fuzz/ when it has them; what it finds
# new goes to build-fuzz/corpus/, never into the source tree.
fuzz:
	CXX=clang++ CC=clang cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRLTS_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)
	@for f in build-fuzz/fuzz/*_fuzz; do \
		[ -x "$$f" ] || continue; n=$$(basename "$$f"); mkdir -p "build-fuzz/corpus/$$n"; \
		dict=; [ -f "fuzz/$$n.dict" ] && dict="-dict=fuzz/$$n.dict"; \
		seeds=; [ -d "fuzz/corpus/$$n" ] && seeds="fuzz/corpus/$$n"; \
		"$$f" -max_total_time=30 $$dict "build-fuzz/corpus/$$n" $$seeds || exit 1; \
	done

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz build-reduced
