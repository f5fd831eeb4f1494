# make demo   installs what the demo needs and is missing (NumPy, the build tools,
#             soundfile and soxr: no PyTorch, Dask or fuzzers), builds, vocodes the
#             bundled example and resynthesises the held-out sentence with the
#             bundled voice; run again, it installs and builds nothing
# make test   installs everything that is missing, builds, runs every C++ and Python test
#             (the C++ tests twice: optimised, and under ASan + UBSan) and a
#             short seeded run of each fuzz harness
# make test-install  installs the C++ library into a fresh prefix, builds
#             examples/cpp against it alone and runs it
# make bench  the kernel benchmark and the whole-model throughput
# make fuzz   every fuzz harness, each for FUZZ_SECONDS (make -j4 fuzz: at once)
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
MODEL_FILE_FUZZER = $(FUZZ_BUILD)/model_file_fuzzer
MODEL_FILE_SOURCES = $(addprefix cpp/src/,model_file.cc npy.cc python_text.cc regular_file.cc)
# Seeds for it: the bundled example model, compressed as it is and stored.
STORED_SEED = cp examples/example_model.npz $(1) && $(PY) -c 'import numpy as np, sys; \
  np.savez(sys.argv[1] + "/stored.npz", **np.load("examples/example_model.npz"))'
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

.PHONY: all deps deps-demo build-cpp test-cpp test-sanitize install install-demo test-python \
  test-fuzz test-install test demo bench \
  fuzz fuzz-spmm-bias fuzz-modelfile fuzz-wav fuzz-model-file-cpp clean distclean

all: install

deps:
	@PYTHON='$(PY)' bash tools/install_deps.sh dev

deps-demo:
	@PYTHON='$(PY)' bash tools/install_deps.sh demo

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
# interpreter above (the build directory is kept, so rebuilds are incremental),
# unless it holds the build of these very sources already.
INSTALL_STAMP = $(BUILD)/install.stamp
define install_package
	@if $(PY) tools/install_stamp.py check $(INSTALL_STAMP); then \
	  echo "tavrel is installed from these sources"; \
	else \
	  echo "$(PY) -m pip install -q --no-build-isolation ."; \
	  $(WITH_TOOLS) $(PY) -m pip install -q --no-build-isolation . && \
	  $(PY) tools/install_stamp.py write $(INSTALL_STAMP); \
	fi
endef

install: deps
	$(install_package)

install-demo: deps-demo
	$(install_package)

# The C++ command too: tests/python/test_cpp_*.py run it beside the package.
test-python: install build-cpp
	$(PY) -m ruff check python/tavrel
	$(PY) -m mypy
	TAVREL_CPP=$(CURDIR)/$(BUILD)/cpp/cpp/tavrel-cpp $(PY) -m pytest tests/python

$(SPMM_FUZZER): tests/fuzz/spmm_bias_fuzzer.cc tests/fuzz/coverage_ignorelist.txt \
  tests/cpp/spmm_bias_model.h $(wildcard sparse_matmul/*.h sparse_matmul/*/*.h sparse_matmul/*/*.cc) \
  | deps
	@mkdir -p $(@D)
	clang++ $(FUZZ_CXXFLAGS) tests/fuzz/spmm_bias_fuzzer.cc $(wildcard sparse_matmul/*/*.cc) \
	  -lglog -lgflags -o $@

# The C++ model-file reader, seeded with the bundled model files.
$(MODEL_FILE_FUZZER): tests/fuzz/model_file_fuzzer.cc $(MODEL_FILE_SOURCES) \
  $(wildcard cpp/src/*.h cpp/include/tavrel/*.h) | deps
	@mkdir -p $(@D)
	clang++ $(FUZZ_CXXFLAGS) -Icpp/include -Icpp/src tests/fuzz/model_file_fuzzer.cc \
	  $(MODEL_FILE_SOURCES) -lzip -o $@

test-fuzz: $(SPMM_FUZZER) $(MODEL_FILE_FUZZER) install
	@echo "== fuzzing SpMM_bias and the C++ model-file reader ($(FUZZ_RUNS_CPP) inputs each)," \
	  "modelfile.load and the WAV front end ($(FUZZ_RUNS_PYTHON) inputs each)"
	@$(call fuzz_quietly,spmm_bias,$(SPMM_FUZZER) -seed=1 -runs=$(FUZZ_RUNS_CPP))
	@rm -rf $(FUZZ_BUILD)/model_file-seed && mkdir -p $(FUZZ_BUILD)/model_file-seed
	@$(call STORED_SEED,$(FUZZ_BUILD)/model_file-seed) $(FUZZ_BUILD)/model_file-seed
	@$(call fuzz_quietly,model_file,$(MODEL_FILE_FUZZER) -seed=1 -runs=$(FUZZ_RUNS_CPP) \
	  -max_len=500000 $(FUZZ_BUILD)/model_file-seed)
	@rm -rf $(FUZZ_BUILD)/modelfile-seed
	@$(call fuzz_quietly,modelfile,$(MODELFILE_FUZZER) $(FUZZ_BUILD)/modelfile-seed \
	  -seed=1 -runs=$(FUZZ_RUNS_PYTHON))
	@rm -rf $(FUZZ_BUILD)/wav-seed
	@$(call fuzz_quietly,wav,$(WAV_FUZZER) $(FUZZ_BUILD)/wav-seed -seed=1 -runs=$(FUZZ_RUNS_PYTHON))

# The installed package as a consumer sees it: a clean prefix, the example
# built with nothing but find_package(tavrel) (no source directory on its
# include path), its copy of the held-out sentence the same as tavrel-cpp's.
INSTALL_CHECK = $(BUILD)/install-check
test-install: deps
	@rm -rf $(INSTALL_CHECK)/prefix $(INSTALL_CHECK)/example
	$(WITH_TOOLS) cmake -S . -B $(INSTALL_CHECK)/library -G Ninja -DTAVREL_BUILD_PYTHON=OFF >/dev/null
	$(WITH_TOOLS) cmake --build $(INSTALL_CHECK)/library -j $(JOBS)
	$(WITH_TOOLS) cmake --install $(INSTALL_CHECK)/library --prefix $(INSTALL_CHECK)/prefix >/dev/null
	$(WITH_TOOLS) cmake -S examples/cpp -B $(INSTALL_CHECK)/example -G Ninja \
	  -DCMAKE_PREFIX_PATH=$(CURDIR)/$(INSTALL_CHECK)/prefix -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	$(WITH_TOOLS) cmake --build $(INSTALL_CHECK)/example
	@! grep -e '-I *$(CURDIR)' -e '-isystem *$(CURDIR)/\(cpp\|tavrel_mod\|sparse_matmul\)' \
	  $(INSTALL_CHECK)/example/compile_commands.json
	$(INSTALL_CHECK)/example/resynthesise examples/voice/voice.npz examples/voice/held_out.wav \
	  $(INSTALL_CHECK)/example.wav
	$(INSTALL_CHECK)/prefix/bin/tavrel-cpp resynth examples/voice/voice.npz \
	  examples/voice/held_out.wav -o $(INSTALL_CHECK)/command.wav --voiced-temperature none
	cmp $(INSTALL_CHECK)/example.wav $(INSTALL_CHECK)/command.wav
	@echo "the installed package builds the example, which resynthesises as tavrel-cpp does"

test: test-cpp test-sanitize test-python test-fuzz test-install

fuzz: fuzz-spmm-bias fuzz-modelfile fuzz-wav fuzz-model-file-cpp

fuzz-spmm-bias: $(SPMM_FUZZER)
	@mkdir -p $(FUZZ_BUILD)/spmm_bias-corpus
	$(SPMM_FUZZER) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/spmm_bias- $(FUZZ_BUILD)/spmm_bias-corpus

fuzz-model-file-cpp: $(MODEL_FILE_FUZZER)
	@mkdir -p $(FUZZ_BUILD)/model_file-corpus
	@$(call STORED_SEED,$(FUZZ_BUILD)/model_file-corpus) $(FUZZ_BUILD)/model_file-corpus
	$(MODEL_FILE_FUZZER) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -max_len=500000 \
	  -artifact_prefix=$(FUZZ_BUILD)/model_file- $(FUZZ_BUILD)/model_file-corpus

fuzz-modelfile: install
	$(MODELFILE_FUZZER) $(FUZZ_BUILD)/modelfile-corpus -max_total_time=$(FUZZ_SECONDS) \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/modelfile-

fuzz-wav: install
	$(WAV_FUZZER) $(FUZZ_BUILD)/wav-corpus -max_total_time=$(FUZZ_SECONDS) \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/wav-

demo: install-demo
	@echo "== checking the bundled example (an untrained model and 1.5 s of features)"
	$(PY) examples/make_example.py --check
	@mkdir -p $(BUILD)
	@$(PY) -m tavrel info examples/example_model.npz
	@echo "== vocoding it to $(BUILD)/example.wav"
	$(PY) -m tavrel vocode examples/example_model.npz examples/example_features.npy -o $(BUILD)/example.wav
	@echo "== the default voice, diverse44, trained on 44 voices of espeak-ng, flite and festival"
	@$(PY) -m tavrel info diverse44
	@echo "== resynthesising examples/voice/held_out_flite.wav (flite's awb, a voice no training heard) to $(BUILD)/held_out_flite_voice.wav"
	$(PY) examples/voice/evaluate.py --model examples/voice/diverse44.npz demo --input examples/voice/held_out_flite.wav -o $(BUILD)/held_out_flite_voice.wav
	@echo "== the voice espeak6, trained on espeak-ng speech alone: resynthesising the held-out sentence examples/voice/held_out.wav to $(BUILD)/held_out_voice.wav"
	$(PY) examples/voice/evaluate.py demo --input examples/voice/held_out.wav -o $(BUILD)/held_out_voice.wav

bench: build-cpp install
	$(BUILD)/cpp/spmm_bias_bench --benchmark_min_time=0.2
	$(BUILD)/cpp/step_breakdown_bench --benchmark_min_time=0.2
	$(PY) bench/generate.py

clean:
	rm -rf $(BUILD)

distclean: clean
	rm -rf $(VENV)
