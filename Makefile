# make demo   installs what is missing, builds, vocodes the bundled example and
#             resynthesises the held-out sentence with the bundled voice
# make test   installs what is missing, builds, runs every C++ and Python test
#             (the C++ tests twice: optimised, and under ASan + UBSan)
# make bench  the kernel benchmark and the whole-model throughput
#
# Python: a project-local virtual environment .venv made from python3, unless
# PYTHON names another interpreter to install into and run with (a system
# interpreter that refuses pip installs gets a .venv made from it instead).

PYTHON ?=
VENV   ?= .venv
BUILD  ?= build
JOBS   ?= $(shell nproc)
CMAKE_TESTS = -G Ninja -DTAVREL_BUILD_TESTS=ON -DTAVREL_BUILD_PYTHON=OFF

# The interpreter, resolved (and the environment made) once, when first used.
PY = $(eval PY := $(shell PYTHON='$(PYTHON)' VENV='$(VENV)' bash tools/python_env.sh))$(if $(PY),$(PY),$(error no Python interpreter: see tools/python_env.sh))
# Its scripts directory (cmake, ninja and pytest from pip live there), put first
# on the PATH of every command that builds.
BIN = $(eval BIN := $(shell $(PY) -c 'import sysconfig; print(sysconfig.get_path("scripts"))'))$(BIN)
WITH_TOOLS = PATH="$(BIN):$$PATH"

export PIP_ROOT_USER_ACTION = ignore
export PIP_DISABLE_PIP_VERSION_CHECK = 1

.PHONY: all deps build-cpp test-cpp test-sanitize install test-python test demo bench clean distclean

all: install

deps:
	@PYTHON='$(PY)' bash tools/install_deps.sh

build-cpp: deps
	$(WITH_TOOLS) cmake -S . -B $(BUILD)/cpp $(CMAKE_TESTS) -DTAVREL_BUILD_BENCH=ON >/dev/null
	$(WITH_TOOLS) cmake --build $(BUILD)/cpp -j $(JOBS)

test-cpp: build-cpp
	$(WITH_TOOLS) ctest --test-dir $(BUILD)/cpp --output-on-failure -j $(JOBS)

test-sanitize: deps
	$(WITH_TOOLS) cmake -S . -B $(BUILD)/sanitize $(CMAKE_TESTS) -DTAVREL_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(WITH_TOOLS) cmake --build $(BUILD)/sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(WITH_TOOLS) ctest --test-dir $(BUILD)/sanitize --output-on-failure -j $(JOBS)

# Builds the extension and the pure-Python toolkit and installs both into the
# interpreter above (the build directory is kept, so rebuilds are incremental).
install: deps
	$(WITH_TOOLS) $(PY) -m pip install -q --no-build-isolation .

test-python: install
	$(PY) -m pytest tests/python

test: test-cpp test-sanitize test-python

demo: install
	@echo "== checking the bundled example (an untrained model and 1.5 s of features)"
	$(PY) examples/make_example.py --check
	@mkdir -p $(BUILD)
	@$(PY) -m tavrel info examples/example_model.npz
	@echo "== vocoding it to $(BUILD)/example.wav"
	$(PY) -m tavrel vocode examples/example_model.npz examples/example_features.npy -o $(BUILD)/example.wav
	@echo "== the bundled voice, trained on espeak-ng speech"
	@$(PY) -m tavrel info examples/voice/voice.npz
	@echo "== resynthesising the held-out sentence examples/voice/held_out.wav to $(BUILD)/held_out_voice.wav"
	$(PY) examples/voice/evaluate.py demo --input examples/voice/held_out.wav -o $(BUILD)/held_out_voice.wav

bench: build-cpp install
	$(BUILD)/cpp/spmm_bias_bench --benchmark_min_time=0.2
	$(BUILD)/cpp/step_breakdown_bench --benchmark_min_time=0.2
	$(PY) bench/generate.py

clean:
	rm -rf $(BUILD)

distclean: clean
	rm -rf $(VENV)
