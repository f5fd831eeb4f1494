# make demo   installs what is missing, builds, vocodes the bundled example and
#             resynthesises the held-out sentence with the bundled voice
# make test   installs what is missing, builds, runs every C++ and Python test
#             (the C++ tests twice: optimised, and under ASan + UBSan) and a
#             short seeded run of each fuzz harness
# make bench  the kernel benchmark and the whole-model throughput
# make fuzz   every fuzz harness, each for FUZZ_SECONDS (make -j3 fuzz: at once)
#
# Python: a project-local virtual environment .venv made from python3, unless
# PYTHON names another interpreter to install into and run with (a system
# interpreter that refuses pip installs gets a .venv made from it instead).

PYTHON ?=
VENV   ?= .venv
BUILD  ?= build
JOBS   ?= $(shell nproc)
CMAKE_TESTS = -G Ninja -DTAVREL_BUILD_TESTS=ON -DTAVREL_BUILD_PYTHON=OFF

# Fuzzing (tests/fuzz): a libFuzzer target built with clang beside the usual
# g++ build, and Atheris harnesses (model files, the WAV front end). make test
# runs each for a fixed number of inputs from a fixed seed, so the run is
# repeatable; make fuzz runs each for FUZZ_SECONDS, keeping its corpus in
# $(FUZZ_BUILD).
FUZZ_BUILD   = $(BUILD)/fuzz
FUZZ_RUNS_CPP    ?= 20000
FUZZ_RUNS_PYTHON ?= 1000
FUZZ_SECONDS ?= 600
FUZZ_CXXFLAGS = -std=c++17 -O2 -g -I. -mavx2 -mfma -ffp-contract=off -fno-fast-math \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -fsanitize-coverage-ignorelist=tests/fuzz/coverage_ignorelist.txt
SPMM_FUZZER = $(FUZZ_BUILD)/spmm_bias_fuzzer
MODELFILE_FUZZER = PYTHONHASHSEED=0 $(PY) tests/fuzz/modelfile_fuzzer.py
WAV_FUZZER = PYTHONHASHSEED=0 $(PY) tests/fuzz/wav_frontend_fuzzer.py
# Runs a harness with its output in $(FUZZ_BUILD)/NAME.log; prints its last
# line, or the end of the log when it finds something.
fuzz_quietly = $(2) -artifact_prefix=$(FUZZ_BUILD)/$(1)- >$(FUZZ_BUILD)/$(1).log 2>&1 \
  && tail -n 1 $(FUZZ_BUILD)/$(1).log || { tail -n 40 $(FUZZ_BUILD)/$(1).log; exit 1; }

# The interpreter, resolved (and the environment made) once, when first used.
PY = $(eval PY := $(shell PYTHON='$(PYTHON)' VENV='$(VENV)' bash tools/python_env.sh))$(if $(PY),$(PY),$(error no Python interpreter: see tools/python_env.sh))
# Its scripts directory (cmake, ninja and pytest from pip live there), put first
# on the PATH of every command that builds.
BIN = $(eval BIN := $(shell $(PY) -c 'import sysconfig; print(sysconfig.get_path("scripts"))'))$(BIN)
WITH_TOOLS = PATH="$(BIN):$$PATH"

export PIP_ROOT_USER_ACTION = ignore
export PIP_DISABLE_PIP_VERSION_CHECK = 1

.PHONY: all deps build-cpp test-cpp test-sanitize install test-python test-fuzz test demo bench \
  fuzz fuzz-spmm-bias fuzz-modelfile fuzz-wav clean distclean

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
	$(PY) -m ruff check python/tavrel
	$(PY) -m mypy
	$(PY) -m pytest tests/python

$(SPMM_FUZZER): tests/fuzz/spmm_bias_fuzzer.cc tests/fuzz/coverage_ignorelist.txt \
  tests/cpp/spmm_bias_model.h $(wildcard sparse_matmul/*.h sparse_matmul/*/*.h sparse_matmul/*/*.cc) \
  | deps
	@mkdir -p $(@D)
	clang++ $(FUZZ_CXXFLAGS) tests/fuzz/spmm_bias_fuzzer.cc $(wildcard sparse_matmul/*/*.cc) \
	  -lglog -lgflags -o $@

test-fuzz: $(SPMM_FUZZER) install
	@echo "== fuzzing SpMM_bias ($(FUZZ_RUNS_CPP) inputs), modelfile.load and the WAV front end ($(FUZZ_RUNS_PYTHON) inputs each)"
	@$(call fuzz_quietly,spmm_bias,$(SPMM_FUZZER) -seed=1 -runs=$(FUZZ_RUNS_CPP))
	@rm -rf $(FUZZ_BUILD)/modelfile-seed
	@$(call fuzz_quietly,modelfile,$(MODELFILE_FUZZER) $(FUZZ_BUILD)/modelfile-seed \
	  -seed=1 -runs=$(FUZZ_RUNS_PYTHON))
	@rm -rf $(FUZZ_BUILD)/wav-seed
	@$(call fuzz_quietly,wav,$(WAV_FUZZER) $(FUZZ_BUILD)/wav-seed -seed=1 -runs=$(FUZZ_RUNS_PYTHON))

test: test-cpp test-sanitize test-python test-fuzz

fuzz: fuzz-spmm-bias fuzz-modelfile fuzz-wav

fuzz-spmm-bias: $(SPMM_FUZZER)
	@mkdir -p $(FUZZ_BUILD)/spmm_bias-corpus
	$(SPMM_FUZZER) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/spmm_bias- $(FUZZ_BUILD)/spmm_bias-corpus

fuzz-modelfile: install
	$(MODELFILE_FUZZER) $(FUZZ_BUILD)/modelfile-corpus -max_total_time=$(FUZZ_SECONDS) \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/modelfile-

fuzz-wav: install
	$(WAV_FUZZER) $(FUZZ_BUILD)/wav-corpus -max_total_time=$(FUZZ_SECONDS) \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/wav-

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
