# The two commands: `make run` and `make test`. Both install what is missing first: `make run` and
# `make package` what building and running need (scripts/packages-build.txt), `make test` the test
# tools as well (scripts/packages-test.txt).
BUILD      ?= build
TEST_BUILD ?= build-test
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
# Tests at once: most of the black-box tests wait out a time limit of the server (a header sent a
# byte a second, an idle connection, a command's deadline) rather than compute, so they run at least
# six at a time even on two cores (on two cores, the release tests take 131 s so and 295 s two at a
# time; the sanitizer ones 247 s and 305 s).
TEST_JOBS  ?= $(shell j=$(JOBS); [ "$$j" -ge 6 ] && echo "$$j" || echo 6)

.PHONY: all deps test-deps build run package test test-release test-asan hostile clean

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=OFF -DORVANE_TESTS=OFF
	cmake --build $(BUILD) --target orvane -j $(JOBS)

# Serves the demo site in www/ on PORT (8080 when unset).
# The demo site's pages are English: the server speaks English too unless ORVANE_LANGUAGE says otherwise.
run: build
	mkdir -p www
	cd www && ORVANE_LANGUAGE=$${ORVANE_LANGUAGE:-en} exec ../$(BUILD)/orvane

# The Debian package of the release build: $(BUILD)/orvane_<version>_<arch>.deb.
package: build
	cmake --build $(BUILD) --target deb

test: test-deps
	$(MAKE) test-release test-asan

test-release:
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_WERROR=ON -DORVANE_FAILPOINTS=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(TEST_JOBS)

ASAN_CONFIGURE = cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF -DORVANE_WERROR=ON \
  -DORVANE_FAILPOINTS=ON

test-asan:
	$(ASAN_CONFIGURE)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(TEST_JOBS) -LE browser

# The hostile-client storm against the sanitizer build for as long as asked:
# make hostile HOSTILE_SECONDS=600 [HOSTILE_SEED=N] [HOSTILE_CLIENTS=N]
HOSTILE_SECONDS ?= 600
hostile: test-deps
	$(ASAN_CONFIGURE)
	cmake --build $(ASAN_BUILD) --target orvane orvane_hostile_test -j $(JOBS)
	ORVANE_HOSTILE_SECONDS=$(HOSTILE_SECONDS) ORVANE_HOSTILE_SEED=$(HOSTILE_SEED) ORVANE_HOSTILE_CLIENTS=$(HOSTILE_CLIENTS) \
	  $(ASAN_BUILD)/tests/hostile/orvane_hostile_test

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(ASAN_BUILD)
