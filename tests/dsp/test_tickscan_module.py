"""The module as a file and as an import: documentation, runtime version check, what it links."""

import os
import re
import shutil
import subprocess
import sys

import pytest

# The module may need the C library and its maths part, which every process that runs the runtime
# has loaded already; anything else (libpython, the C++ runtime, libgcc_s) would have to be
# shipped beside it or could clash with the embedding program's own copy.
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6"}


def test_documentation_texts(ts):
    assert ts.detect_core.__doc__ == "Plain rising edge: previous sample under the line, this one on or over it."
    hold = ts.detect_hold.__doc__
    assert hold.startswith("Sliding pair of 1 ms windows. ")
    second = hold[len("Sliding pair of 1 ms windows. "):]
    assert "vote_state" in second
    positions = [second.index(name) for name in ("wi", "left_below", "right_above", "latched")]
    assert positions == sorted(positions)
    doc = ts.__doc__
    assert "reference" in doc and "bit-identical" in doc and "double precision" in doc


def test_module_identity(ts):
    assert ts.__name__ == "orvane.dsp._tickscan"
    assert ts.detect_core.__name__ == "detect_core" and ts.detect_hold.__name__ == "detect_hold"
    assert callable(ts.detect_core) and callable(ts.detect_hold)
    assert ts.__file__.endswith(".so")


def run_python(pythonpath, *args):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, timeout=60)


CHECK_WARNING = """
import sys, warnings
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    import numpy as np
    from orvane.dsp import _tickscan
for w in seen:
    print(w.category.__name__, "|", w.message)
print("result", list(_tickscan.detect_core(np.array([0.0, 1.0]), 0.5, 0.25, 0, 0, 0.0, 1.0, 0.0, 0.0, 1, 0, 0.0)[0]))
"""


@pytest.fixture(scope="module")
def mismatch():
    path = os.environ.get("ORVANE_DSP_MISMATCH_PYTHONPATH")
    target = os.environ.get("ORVANE_DSP_MISMATCH_VERSION")
    assert path and target, "the test build provides a module built for another runtime version"
    return path, target


def test_matching_runtime_imports_quietly_even_under_warnings_as_errors():
    if os.environ.get("ORVANE_PYTHON_VERSION", "%d.%d" % sys.version_info[:2]) != "%d.%d" % sys.version_info[:2]:
        pytest.skip("this build targets another runtime version")
    proc = run_python(os.environ["PYTHONPATH"], "-W", "error", "-c", CHECK_WARNING)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["result [1]"]


def test_other_runtime_version_warns_once_and_goes_on(mismatch):
    path, target = mismatch
    running = "%d.%d" % sys.version_info[:2]
    proc = run_python(path, "-c", CHECK_WARNING)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1] == "result [1]"
    warnings = [line for line in lines[:-1] if "orvane.dsp._tickscan" in line]
    assert len(warnings) == 1, lines
    category, message = warnings[0].split(" | ", 1)
    assert category == "RuntimeWarning"
    assert re.search(r"\b%s\b" % re.escape(target), message) and re.search(r"\b%s\b" % re.escape(running), message)


def test_other_runtime_version_fails_the_import_under_warnings_as_errors(mismatch):
    path, _ = mismatch
    proc = run_python(path, "-W", "error::RuntimeWarning", "-c", "import orvane.dsp._tickscan")
    assert proc.returncode != 0
    assert "RuntimeWarning" in proc.stderr and "orvane.dsp._tickscan" in proc.stderr


def readelf_dynamic(path):
    readelf = shutil.which("readelf")
    assert readelf, "binutils' readelf is needed"
    return subprocess.run([readelf, "-d", "-W", path], capture_output=True, text=True, check=True).stdout


def test_module_needs_nothing_but_the_c_library(ts):
    dynamic = readelf_dynamic(ts.__file__)
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert needed <= ALLOWED_NEEDED, needed
    assert not re.search(r"\((RPATH|RUNPATH)\)", dynamic)


def test_runtime_functions_come_from_the_loading_process(ts):
    nm = shutil.which("nm")
    assert nm
    out = subprocess.run([nm, "-D", "--undefined-only", ts.__file__], capture_output=True, text=True, check=True).stdout
    strong = [line.split()[-1] for line in out.splitlines() if line.split()[0] == "U"]
    foreign = [s for s in strong if not (s.startswith(("Py", "_Py")) or "@GLIBC_" in s)]
    assert foreign == []
    assert any(s.startswith("Py") for s in strong)


def test_kernels_refuse_fast_math_builds(tmp_path):
    cxx = os.environ.get("ORVANE_CXX") or shutil.which("g++")
    assert cxx
    header = os.path.join(os.environ["ORVANE_SOURCE_ROOT"], "src", "orvane", "dsp", "kernels.hpp")
    src = tmp_path / "use.cpp"
    src.write_text('#include "%s"\nint main() { return 0; }\n' % header)
    for flags in (["-ffast-math"], ["-ffinite-math-only"]):
        proc = subprocess.run([cxx, "-std=c++20", "-fsyntax-only", *flags, str(src)], capture_output=True, text=True)
        assert proc.returncode != 0 and "fast-math" in proc.stderr, flags
    proc = subprocess.run([cxx, "-std=c++20", "-fsyntax-only", "-ffp-contract=off", str(src)], capture_output=True,
                          text=True)
    assert proc.returncode == 0, proc.stderr


def test_import_fails_with_the_array_library_error(tmp_path):
    broken = tmp_path / "numpy"
    broken.mkdir()
    (broken / "__init__.py").write_text('raise ImportError("array library unavailable here")\n')
    proc = run_python(os.pathsep.join([str(tmp_path), os.environ["PYTHONPATH"]]), "-c",
                      "import orvane.dsp._tickscan")
    assert proc.returncode != 0
    assert "ImportError: array library unavailable here" in proc.stderr
