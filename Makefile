# The two commands a new user needs: `make demo` and `make test`. Each first installs the Debian
# packages it needs when they are missing (tools/install-packages.sh).
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
PACKAGE_BUILD ?= build-package
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
# Our own builds stop on a warning; a packager's plain cmake does not.
CMAKE_OPTIONS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANTCOMM_WERROR=ON
# CMake's own makefiles run under this one: their "Entering directory" lines would bury the build's.
MAKEFLAGS += --no-print-directory

.PHONY: all demo test test-sanitize bench mutants release install package clean packages-demo packages-test packages-package

# Configured again each time (a second at most): a build folder that `make demo` made without
# the tests gets them here.
all: packages-test
	cmake -S . -B $(BUILD) $(CMAKE_OPTIONS) -DBUILD_TESTING=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

packages-demo:
	@bash tools/install-packages.sh demo
packages-test:
	@bash tools/install-packages.sh test
packages-package:
	@bash tools/install-packages.sh package

# Only the program: the tests and benchmarks are built by `make test`.
# The program ends with status 1 whenever it reaches its closing, as the DOS program did.
demo: packages-demo
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) $(CMAKE_OPTIONS) -DBUILD_TESTING=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target zantcomm
	@cd examples/demo && $(abspath $(BUILD))/zantcomm --com1 sim; status=$$?; \
	  if [ $$status -eq 1 ]; then echo "zantcomm ended normally (exit status 1)"; else exit $$status; fi

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: packages-test
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZANTCOMM_WERROR=ON -DZANTCOMM_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -E '^e2e_'

bench: all
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

# Every planted fault of tests/mutants/*.txt against the suite, in scratch copies.
mutants: packages-test
	bash tools/mutants.sh

# The programs and their manual pages, built as Debian builds them (its standard flags where
# dpkg-buildflags is there, no tests) in $(PACKAGE_BUILD).
$(PACKAGE_BUILD)/Makefile:
	@flags() { command -v dpkg-buildflags >/dev/null && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $$1; }; \
	  CXXFLAGS="$$(flags CXXFLAGS) $$(flags CPPFLAGS)" LDFLAGS="$$(flags LDFLAGS)" \
	  cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr

release: packages-demo $(PACKAGE_BUILD)/Makefile
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)

# Under PREFIX (default /usr/local); DESTDIR is honoured.
install: release
	cmake --install $(PACKAGE_BUILD) --prefix $(PREFIX)

# The Debian packages, in $(PACKAGE_BUILD).
package: packages-package release
	cd $(PACKAGE_BUILD) && cpack
	@ls $(PACKAGE_BUILD)/*.deb

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(PACKAGE_BUILD)
