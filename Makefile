# make demo   installs what is missing, builds, vocodes the bundled example
# make test   installs what is missing, builds, runs every C++ and Python test
#             (the C++ tests twice: optimised, and under ASan + UBSan)
# make bench  the kernel benchmark and the whole-model throughput

PYTHON ?= python3
BUILD  ?= build
JOBS   ?= $(shell nproc)
CMAKE_TESTS = -G Ninja -DTAVREL_BUILD_TESTS=ON -DTAVREL_BUILD_PYTHON=OFF

export PIP_ROOT_USER_ACTION = ignore
export PIP_DISABLE_PIP_VERSION_CHECK = 1

.PHONY: all deps build-cpp test-cpp test-sanitize install test-python test demo bench clean

all: install

deps:
	@bash tools/install_deps.sh

build-cpp: deps
	cmake -S . -B $(BUILD)/cpp $(CMAKE_TESTS) -DTAVREL_BUILD_BENCH=ON >/dev/null
	cmake --build $(BUILD)/cpp -j $(JOBS)

test-cpp: build-cpp
	ctest --test-dir $(BUILD)/cpp --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(BUILD)/sanitize $(CMAKE_TESTS) -DTAVREL_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)/sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)/sanitize --output-on-failure -j $(JOBS)

# Builds the extension and the pure-Python toolkit and installs both into the
# current interpreter (the build directory is kept, so rebuilds are incremental).
install: deps
	$(PYTHON) -m pip install -q --no-build-isolation .

test-python: install
	$(PYTHON) -m pytest tests/python

test: test-cpp test-sanitize test-python

demo: install
	@echo "== checking the bundled example (an untrained model and 1.5 s of features)"
	$(PYTHON) examples/make_example.py --check
	@mkdir -p $(BUILD)
	@$(PYTHON) -m tavrel info examples/example_model.npz
	@echo "== vocoding it to $(BUILD)/example.wav"
	$(PYTHON) -m tavrel vocode examples/example_model.npz examples/example_features.npy -o $(BUILD)/example.wav

bench: build-cpp install
	$(BUILD)/cpp/spmm_bias_bench --benchmark_min_time=0.2
	$(BUILD)/cpp/step_breakdown_bench --benchmark_min_time=0.2
	$(PYTHON) bench/generate.py

clean:
	rm -rf $(BUILD)
