# The two set-up commands of README.md: `make run` and `make test`. Both install what is missing
# first (scripts/bootstrap), so they work on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)

.PHONY: run test build build-test bootstrap bench clean windows windows-test test-windows \
	bootstrap-windows deb windows-installer windows-msi fuzz test-sanitize bootstrap-fuzz \
	test-plain

# Static Windows libraries, built once from Debian sources (scripts/build-windows-deps).
WINDOWS_DEPS ?= $(HOME)/.cache/korvaset-windows-deps

run: bootstrap build
	./build/release/korvaset

build:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

test: bootstrap build-test
	ctest --preset test -j $(JOBS)

build-test:
	cmake --preset test
	cmake --build --preset test -j $(JOBS)

# build/release/korvaset_<version>_<arch>.deb: the product program as a Debian package;
# `make deb KORVASET_VERSION=0.2.0` builds that version in build/release-0.2.0.
deb: bootstrap
	cmake --preset release -B build/release$(VERSION_SUFFIX) $(VERSION_SETTING)
	cmake --build build/release$(VERSION_SUFFIX) -j $(JOBS) --target deb

bench: bootstrap build build-test
	./scripts/bench

bootstrap:
	./scripts/bootstrap

# `make windows KORVASET_VERSION=0.2.0` builds that version in trees of its own
# (build/windows-0.2.0, …), so two versions of the same sources sit side by side; without it the
# trees keep the version they were configured with (the default: CMakeLists.txt).
KORVASET_VERSION ?=
VERSION_SUFFIX = $(if $(KORVASET_VERSION),-$(KORVASET_VERSION))
VERSION_SETTING = $(if $(KORVASET_VERSION),-DKORVASET_VERSION=$(KORVASET_VERSION))

# WINDOWS_SETTINGS: more build settings for the Windows trees, e.g. the code-signing ones.
WINDOWS_SETTINGS ?=
# Microsoft's WebView2 SDK headers: reference for the Windows tests only, never for the product.
WEBVIEW2_SDK ?= $(CURDIR)/../shared/webview2-sdk

# Every fuzz target (fuzz/, clang 19 + libFuzzer, ASan + UBSan) for FUZZ_SECONDS each; fails on
# any crash, leak, timeout or sanitizer report. FUZZ_JOBS targets run at once.
FUZZ_SECONDS ?= 10
FUZZ_JOBS ?= 1
fuzz: bootstrap-fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) ./scripts/fuzz

# The unit and platform tests and korvaset-release's under AddressSanitizer +
# UndefinedBehaviorSanitizer, then the unit tests of the threaded parts under ThreadSanitizer
# (g++'s sanitizers; nothing to install).
test-sanitize: bootstrap
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	./scripts/test-sanitize asan
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	./scripts/test-sanitize tsan

# The plain configuration a packager or an IDE uses (`cmake -S . -B build/plain`): the product's
# build settings, with its own tests. Cases that need a test build's switches skip, naming them.
test-plain: bootstrap
	cmake -S . -B build/plain -G Ninja
	cmake --build build/plain -j $(JOBS)
	ctest --test-dir build/plain -j $(JOBS) --output-on-failure
	python3 tools/skipped_tests.py build/plain

bootstrap-fuzz:
	./scripts/bootstrap --fuzz

WINDOWS_CMAKE = cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DKORVASET_WINDOWS_DEPS=$(WINDOWS_DEPS) -DCMAKE_BUILD_TYPE=Release $(VERSION_SETTING) \
  $(WINDOWS_SETTINGS)

# build/windows/korvaset.exe, the product program, cross-built with mingw-w64.
windows: bootstrap-windows
	./scripts/build-windows-deps $(WINDOWS_DEPS) >/dev/null
	$(WINDOWS_CMAKE) -S . -B build/windows$(VERSION_SUFFIX)
	cmake --build build/windows$(VERSION_SUFFIX) -j $(JOBS)

# build/windows/package/: Korvaset-<version>-setup.exe (NSIS) and Korvaset-<version>.msi, each
# with the program stamped with its installer kind; signed when KORVASET_SIGN_PKCS12 is set.
windows-installer: windows
	cmake --build build/windows$(VERSION_SUFFIX) -j $(JOBS) --target windows_installer windows_msi

windows-msi: windows
	cmake --build build/windows$(VERSION_SUFFIX) -j $(JOBS) --target windows_msi

# build/windows-test: the same program built with the test-only switches, the drivers the Wine
# tests run, its packages, next/ (the next version of that program with its packages) and
# (with the SDK headers in WEBVIEW2_SDK) the WebView2 conformance check and the stand-in runtime.
windows-test: bootstrap-windows
	./scripts/build-windows-deps $(WINDOWS_DEPS) >/dev/null
	$(WINDOWS_CMAKE) -S . -B build/windows-test$(VERSION_SUFFIX) -DKORVASET_TEST_BUILD=ON \
	  -DKORVASET_UPDATE_ENDPOINT=https://updates.korvaset.test/indir/masaustu.json \
	  -DKORVASET_WEBVIEW2_SDK=$(WEBVIEW2_SDK)
	cmake --build build/windows-test$(VERSION_SUFFIX) -j $(JOBS)

# The Windows programs under Wine (Xvfb display, fresh WINEPREFIX per run); the metadata and
# packaging checks read the product program.
test-windows: windows-installer windows-test
	KORVASET_WINDOWS_BUILD_DIR=$(CURDIR)/build/windows-test$(VERSION_SUFFIX) \
	  KORVASET_WINDOWS_PRODUCT_DIR=$(CURDIR)/build/windows$(VERSION_SUFFIX) \
	  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/windows

bootstrap-windows:
	./scripts/bootstrap --windows

clean:
	rm -rf build
