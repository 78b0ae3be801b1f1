# Entry points on a fresh machine (each installs the Debian packages it
# needs first, see scripts/install-deps.sh):
#   make demo       builds the program and the gateway simulator only, then
#                   runs a listen session against the simulator with sample
#                   deliveries
#   make lint       the format, lint and shell checks over the whole tree
#                   (scripts/lint.sh: clang-format, clang-tidy, shellcheck)
#   make test       runs the checks of make lint (clang-tidy only over what
#                   changed since its last clean run, scripts/tidy-baseline),
#                   builds and runs the whole test suite, builds the Debian
#                   packages and checks them, then the Windows build: its
#                   unit tests and the program under Wine, and its zip
#   make install    builds what is installed and installs it under PREFIX
#                   (/usr/local; DESTDIR is honoured); make uninstall
#   make package    builds the Debian packages into $(BUILD)/packages/
#   make windows    cross-compiles the Windows program and simulator with
#                   MinGW-w64 into build-windows/bin/ (run under Wine), and
#                   packs them into build-windows/fernloop-cli_<version>_
#                   windows_amd64.zip with its winget and Scoop manifests
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: deps deps-packaging deps-windows configure build demo lint test install uninstall package format clean bench windows

deps:
	./scripts/install-deps.sh

deps-packaging:
	./scripts/install-deps.sh --packaging

deps-windows:
	./scripts/install-deps.sh --windows

configure: deps
	./scripts/configure.sh $(BUILD)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target fernloop-cli fernloop-gateway-sim
	./scripts/demo.sh $(BUILD)

lint: configure
	LINT_JOBS=$(JOBS) ./scripts/lint.sh $(BUILD)

test:
	./scripts/install-deps.sh --packaging --windows
	./scripts/test.sh

install: configure
	DESTDIR=$(DESTDIR) ./scripts/install.sh $(BUILD) $(PREFIX)

uninstall:
	./scripts/uninstall.sh $(BUILD)

package: deps-packaging configure
	cmake --build $(BUILD) -j $(JOBS) --target installables
	rm -rf $(BUILD)/packages
	cd $(BUILD) && cpack
	@ls -1 $(BUILD)/packages/*.deb

# Installs the benchmark tools, builds a Release tree and prints the
# benchmark table (bench/README.md).
bench: deps
	./scripts/install-deps.sh --bench
	./bench/run.sh

windows: deps-windows
	./scripts/configure.sh build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
	cmake --build build-windows -j $(JOBS) --target fernloop-cli fernloop-gateway-sim windows-zip
	@ls -1 build-windows/*.zip build-windows/*.zip.sha256 build-windows/winget/* build-windows/scoop/*

format:
	git ls-files --cached --others --exclude-standard '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-*
