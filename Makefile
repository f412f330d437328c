# Everything runs inside .venv, made with CPython 3.12 (the host's interpreter).
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV := .venv
VPY := $(VENV)/bin/python
# pyenv may be installed without being on PATH: fall back to its usual root.
PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo $$HOME/.pyenv)
# The first interpreter that really runs as 3.12: python3.12 on PATH (a pyenv
# shim counts only if it resolves), else the newest pyenv 3.12.
PYTHON312 ?= $(shell for p in "$$(command -v python3.12)" $$(ls -d $(PYENV_ROOT)/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r); do \
	  [ -n "$$p" ] && "$$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null && { echo "$$p"; break; }; done)

BUILD_DEPS := "scikit-build-core>=0.11" "cmake>=3.18" "ninja>=1.11"

.PHONY: venv install test test-all bench demo asan clean windows-check

# $(call make-venv,DIR): a new virtual environment of CPython 3.12 with the build tools.
define make-venv
	@if [ -z "$(PYTHON312)" ]; then \
	  echo "error: CPython 3.12 not found. Put python3.12 on PATH or install it with 'pyenv install 3.12'." >&2; exit 1; fi
	$(PYTHON312) -m venv $(1)
	$(1)/bin/python -m pip install -q --upgrade pip
	$(1)/bin/python -m pip install -q $(BUILD_DEPS)
endef

$(VPY):
	$(call make-venv,$(VENV))

venv: $(VPY)
	@$(VPY) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' || { \
	  echo "error: $(VENV) is not CPython 3.12; remove it ('make clean') and retry." >&2; exit 1; }

# The project's own builds treat every compiler warning as an error (CORVANE_WERROR,
# cmake/corvane_flags.cmake); a plain `pip install .` does not.
WERROR := -C cmake.define.CORVANE_WERROR=ON

# Builds both extension modules (incrementally, in build/) and installs them with the test extras.
# Only when something that goes into the installation is newer than the last install
# (the stamp in .venv), so `make demo` and `make test` start at once when nothing changed;
# `rm .venv/.installed` (or `make clean`) forces the next one.
INSTALL_STAMP := $(VENV)/.installed
INSTALL_INPUTS := pyproject.toml CMakeLists.txt VERSION README.md LICENSE \
	$(shell find src strategy common odds installer cmake -type f \
	  ! -name '*.pyc' ! -path '*/__pycache__/*' ! -path '*/.pytest_cache/*' 2>/dev/null)

$(INSTALL_STAMP): $(VPY) $(INSTALL_INPUTS)
	$(VPY) -m pip install -q --no-build-isolation $(WERROR) ".[odds,test]"
	@touch $@

install: venv $(INSTALL_STAMP)

# The fast suite: everything but the cases marked slow (frozen-host builds, soaks,
# the largest chains). `make test-all` runs every case and is what CI runs.
# Both spread the cases over one worker per core (pytest-xdist; PYTEST_XDIST_AUTO_NUM_WORKERS
# sets another count); the cases that share a module's fixture stay on one worker (conftest.py).
PARALLEL := -n auto
test: install
	$(VPY) -m pytest -m "not slow" $(PARALLEL)

test-all: install
	$(VPY) -m pytest $(PARALLEL)

# The benchmarks run as modules from the project root, which puts tests.oracles on the path.
bench: install
	$(VPY) -m bench.estimators
	$(VPY) -m bench.session
	$(VPY) -m bench.odds
	$(VPY) -m bench.forward
	$(VPY) -m bench.app

demo: install
	$(VPY) -m corvane_workbench $(ARGS)

# The sanitizer build: both modules with AddressSanitizer and UndefinedBehaviorSanitizer,
# in their own venv and CMake tree under build-asan/ (the normal build stays as it is),
# then the whole suite under the sanitizer runtimes (tools/asan-run; docs/development.md).
ASAN_VENV := build-asan/venv
ASAN_VPY := $(ASAN_VENV)/bin/python

$(ASAN_VPY):
	$(call make-venv,$(ASAN_VENV))

asan: $(ASAN_VPY)
	$(ASAN_VPY) -m pip install -q --no-build-isolation \
	  -C build-dir='build-asan/{wheel_tag}' -C cmake.build-type=RelWithDebInfo \
	  -C cmake.define.CORVANE_SANITIZE=ON $(WERROR) ".[test]"
	tools/asan-run $(ASAN_VPY) $(ARGS)

# The cross-build check for Windows x64 (tools/windows/windows_check.py; docs/windows.md,
# "Install on the host (Windows)"). Debian's MinGW-w64 is installed when missing
# (as root); Wine too where it can be, else the probes are built but not run.
windows-check: venv
	@if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v gendef >/dev/null; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    echo "windows-check: installing g++-mingw-w64-x86-64 mingw-w64-tools"; \
	    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
	      g++-mingw-w64-x86-64 mingw-w64-tools >/dev/null; } || \
	      { echo "windows-check: FAILED: could not install g++-mingw-w64-x86-64 and mingw-w64-tools" >&2; exit 1; }; \
	  else \
	    echo "windows-check: FAILED: MinGW-w64 missing (Debian's g++-mingw-w64-x86-64, mingw-w64-tools; run as root to install)" >&2; exit 1; \
	  fi; \
	fi
	@if ! command -v wine64 >/dev/null && [ ! -x /usr/lib/wine/wine64 ] && [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	  echo "windows-check: installing wine64"; \
	  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wine64 >/dev/null; } || \
	    echo "windows-check: note: wine64 not installable; the probes will be built but not run" >&2; \
	fi
	$(VPY) tools/windows/windows_check.py $(ARGS)

clean:
	rm -rf build build-asan $(VENV) corvane-data
