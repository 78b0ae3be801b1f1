# Two entry points for a fresh machine:
#   make demo   builds everything and runs a listen session against the local
#               gateway simulator with sample deliveries
#   make test   installs what is missing, builds and runs the whole test suite
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build demo test format clean bench

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD)

test: deps
	./scripts/test.sh

# Installs the benchmark tools, builds a Release tree and prints the
# benchmark table (bench/README.md).
bench: deps
	./scripts/install-deps.sh --bench
	./bench/run.sh

format:
	find src tools tests bench -name '*.h' -o -name '*.cc' | xargs clang-format -i

clean:
	rm -rf build build-*
