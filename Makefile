# make demo: build the sample database and export it into demo-out/
# make test: CTest (the stand-in library) and pytest (the module, on each implementation)
# BUILD names the folder of every build tree (default build/, anywhere will do);
# VENV the virtual environment that `make setup` makes; JOBS the compile jobs
# of every build, pip's included.
PYTHON ?= python3
VENV ?= .venv
BUILD ?= build
JOBS ?= 2
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
BIN := $(VENV)/bin
BUILD_DIR := $(abspath $(BUILD))
TOOLS_PATH := PATH=$(abspath $(BIN)):$$PATH
SOURCES := $(shell find notes libnotes module export view speedups python cmake -type f 2>/dev/null) \
           CMakeLists.txt pyproject.toml

.PHONY: setup test ctest pytest demo bench clean check fuzz-build fuzz-short fuzz-long \
        standin-install check-outside lint

setup: $(VENV)/.installed

$(VENV)/.tools: scripts/system-packages scripts/tool-versions.txt Makefile
	./scripts/system-packages
	$(PYTHON) -m venv $(VENV)
	$(BIN)/pip install -q -r scripts/tool-versions.txt
	touch $@

# The module with the stand-in, the optional extras so that their tests run, and the
# readers the tests check the output with (the test extra).
$(VENV)/.installed: $(VENV)/.tools $(SOURCES)
	$(BIN)/pip install -q --no-build-isolation -C build-dir=$(BUILD_DIR)/wheel ".[parquet,dask,delta,test]"
	touch $@
	@echo "quendrilax-export and notesdb are in $(abspath $(BIN)); to run them by name:"
	@echo "  export PATH=\"$(abspath $(BIN)):\$$PATH\"   (or: . $(VENV)/bin/activate)"

ctest: $(VENV)/.tools
	$(TOOLS_PATH) cmake -S . -B $(BUILD_DIR)/tests -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQUENDRILAX_TESTS=ON -DQUENDRILAX_MODULE=OFF >/dev/null
	$(TOOLS_PATH) cmake --build $(BUILD_DIR)/tests
	$(TOOLS_PATH) ctest --test-dir $(BUILD_DIR)/tests --output-on-failure -j2

# The whole suite on the default implementation (QUENDRILAX_IMPL, implementation.py),
# then the tests of the formats, the run, change detection and the speedups again on
# the Python twins.
TWIN_TESTS := $(sort $(wildcard tests/test_arrow_columns.py tests/test_changes*.py \
                tests/test_current_documents.py tests/test_schema_file.py \
                tests/test_delta_files.py tests/test_delta_format.py tests/test_delta_tables.py tests/test_export_formats.py \
                tests/test_export_run.py tests/test_export_search.py tests/test_format_contract.py \
                tests/test_implementation.py tests/test_database_column.py \
                tests/test_jsonl_*.py tests/test_parquet_*.py tests/test_speedups_*.py))
# PYTHON_UNDER_TEST runs the suite on another build of the module (its
# environment needs pytest; NOTESDB names notesdb when it lies elsewhere).
ifeq ($(PYTHON_UNDER_TEST),)
pytest: setup
	NOTES_LEAK_CHECK=1 $(BIN)/python -m pytest tests -q
	NOTES_LEAK_CHECK=1 QUENDRILAX_IMPL=python $(BIN)/python -m pytest -q $(TWIN_TESTS)
else
pytest:
	NOTES_LEAK_CHECK=1 $(PYTHON_UNDER_TEST) -m pytest tests -q -p no:cacheprovider
	NOTES_LEAK_CHECK=1 QUENDRILAX_IMPL=python $(PYTHON_UNDER_TEST) -m pytest -q \
	  -p no:cacheprovider $(TWIN_TESTS)
endif

test: setup ctest pytest

# make lint: ruff over the Python files, mypy --strict over the package (pyproject.toml).
lint: setup
	$(BIN)/ruff check python tests bench examples
	$(BIN)/mypy

demo: setup
	$(BIN)/python examples/make_sample.py $(BUILD_DIR)/sample
	$(BIN)/notesdb build $(BUILD_DIR)/sample/sample.json $(BUILD_DIR)/sample/sales.nsf
	$(BIN)/quendrilax-export $(BUILD_DIR)/sample/sales.nsf demo-out
	@echo "First document of demo-out/documents.jsonl:"
	@head -n 1 demo-out/documents.jsonl | $(BIN)/python -m json.tool
	@echo "View 'Orders by Amount' (first 5 note IDs):"
	@$(BIN)/quendrilax-export $(BUILD_DIR)/sample/sales.nsf --list-view "Orders by Amount" | head -n 5

# make bench: the benchmark databases (built once), the C++ floors, one table.
bench: setup
	$(TOOLS_PATH) cmake -S . -B $(BUILD_DIR)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DQUENDRILAX_BENCH=ON -DQUENDRILAX_MODULE=OFF >/dev/null
	$(TOOLS_PATH) cmake --build $(BUILD_DIR)/bench
	$(BIN)/python bench/make_data.py
	FLOOR=$(BUILD_DIR)/bench/bench/floor $(BIN)/python bench/run.py

clean:
	rm -rf $(BUILD_DIR) $(VENV) demo-out

# make check: the stand-in and the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the GoogleTest and pytest suites run on them,
# then a short run of each fuzz target.
ASAN_BUILD := $(BUILD_DIR)/asan
# ASan holds freed memory back (256 MB by default), so the process grows until
# that fills; a small quarantine fills within a test's warm-up, and the tests
# that watch the process's memory then see the module's, not ASan's.
ASAN_QUARANTINE_MB ?= 16
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
check: setup
	$(TOOLS_PATH) cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQUENDRILAX_TESTS=ON -DQUENDRILAX_MODULE=ON -DPython_EXECUTABLE=$(abspath $(BIN)/python) \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE)" -DCMAKE_C_FLAGS="$(SANITIZE)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE)" >/dev/null
	$(TOOLS_PATH) cmake --build $(ASAN_BUILD)
	UBSAN_OPTIONS=print_stacktrace=1 $(TOOLS_PATH) \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j2
	# The package's Python files beside the sanitized _speedups, so that the
	# tests import both from the build folder.
	cd python && find quendrilax_tools -name '*.py' -exec cp --parents {} $(ASAN_BUILD)/ \;
	PYTHONPATH=$(abspath $(ASAN_BUILD)) PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=$(ASAN_QUARANTINE_MB) \
	  UBSAN_OPTIONS=print_stacktrace=1 NOTES_LEAK_CHECK=1 \
	  $(BIN)/python -m pytest tests -q -p no:cacheprovider
	$(MAKE) fuzz-short

# Fuzz targets: libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer.
FUZZ_BUILD := $(BUILD_DIR)/fuzz
FUZZ_TARGETS := formula_fuzz time_text_fuzz description_fuzz item_fuzz rich_text_fuzz attachment_fuzz \
                writers_fuzz
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
              -fno-omit-frame-pointer -g
# Targets that embed Python leave the interpreter's memory to the process's end.
FUZZ_ENV := ASAN_OPTIONS=detect_leaks=0
FUZZ_SECONDS ?= 30
FUZZ_RUNS ?= 10000000
fuzz-build: setup
	./scripts/fuzz-packages
	$(TOOLS_PATH) cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DQUENDRILAX_FUZZ=ON \
	  -DQUENDRILAX_MODULE=OFF -DPython_EXECUTABLE=$(abspath $(BIN)/python) \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" >/dev/null
	$(TOOLS_PATH) cmake --build $(FUZZ_BUILD)

# A short run of every target from its seeds, and every regression input.
fuzz-short: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  regressions=""; [ -d fuzz/regressions/$$t ] && regressions=fuzz/regressions/$$t/*; \
	  [ -z "$$regressions" ] || $(FUZZ_ENV) $(FUZZ_BUILD)/fuzz/$$t $$regressions >/dev/null 2>&1 \
	    || { echo "$$t: a regression input fails again"; exit 1; }; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_ENV) $(FUZZ_BUILD)/fuzz/$$t $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t \
	    -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=3 -artifact_prefix=$(FUZZ_BUILD)/ \
	    -print_final_stats=1 2>&1 | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY' ; \
	  [ -z "$$(ls $(FUZZ_BUILD) | grep -E '^(crash|leak|timeout|oom)-')" ] \
	    || { echo "$$t: found a failing input, kept in $(FUZZ_BUILD)/"; exit 1; }; \
	done

# The long run: FUZZ_RUNS executions of each target (set FUZZ_TARGETS to pick).
fuzz-long: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "fuzzing $$t for $(FUZZ_RUNS) executions"; \
	  $(FUZZ_ENV) $(FUZZ_BUILD)/fuzz/$$t $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t \
	    -runs=$(FUZZ_RUNS) -close_fd_mask=3 -artifact_prefix=$(FUZZ_BUILD)/ \
	    -print_final_stats=1 2>&1 | grep -E 'stat::number_of_executed_units|stat::peak_rss|ERROR|SUMMARY|Done'; \
	done

# make standin-install PREFIX=DIR: the stand-in laid out as an installed Notes
# client: DIR/lib/libnotes_standin.so, and DIR/bin/notesdb for tests.
standin-install: $(VENV)/.tools
	$(if $(PREFIX),,$(error set PREFIX, e.g. make standin-install PREFIX=/tmp/notes))
	$(TOOLS_PATH) cmake -S . -B $(BUILD_DIR)/standin -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DQUENDRILAX_MODULE=OFF >/dev/null
	$(TOOLS_PATH) cmake --build $(BUILD_DIR)/standin
	$(TOOLS_PATH) cmake --install $(BUILD_DIR)/standin --prefix $(abspath $(PREFIX)) >/dev/null

# make check-outside: the module built into a fresh virtual environment with
# NOTES_LIBRARY pointing at the stand-in installed as an outside library; the
# package must carry no stand-in, and an export, a view listing and the pytest
# suite run through it.
OUTSIDE := $(BUILD_DIR)/outside
check-outside: $(VENV)/.tools
	rm -rf $(OUTSIDE)
	$(MAKE) --no-print-directory standin-install PREFIX=$(OUTSIDE)/prefix
	PYTHON=$(PYTHON) $(TOOLS_PATH) ./scripts/check-outside $(OUTSIDE)/prefix $(OUTSIDE)/venv
	$(MAKE) --no-print-directory pytest PYTHON_UNDER_TEST=$(OUTSIDE)/venv/bin/python \
	  NOTESDB=$(OUTSIDE)/prefix/bin/notesdb
