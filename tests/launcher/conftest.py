"""Throwaway program folders for running the built launcher: orvane-core, its runtime folder and the
stand-in service program, put together in a temporary folder per test."""
import importlib.machinery
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

CORE = Path(os.environ["ORVANE_CORE"])
RUNTIME_DIR = Path(os.environ["ORVANE_RUNTIME_DIR"])
STANDIN = Path(os.environ["ORVANE_STANDIN"])
PROBE = Path(os.environ["ORVANE_PROBE"])
STDLIB_NAME = os.environ["ORVANE_STDLIB_NAME"]
# The system's own copy of the runtime library, and the name the launcher needs it under.
SYSTEM_RUNTIME_LIBRARY = Path(os.path.realpath(os.environ["ORVANE_RUNTIME_LIBRARY"]))
RUNTIME_LIBRARY_NAME = next(p.name for p in (RUNTIME_DIR / "lib").iterdir() if p.name.startswith("libpython"))
# The launcher embeds the same runtime as the one running these tests.
SUFFIXES = list(importlib.machinery.EXTENSION_SUFFIXES)

# What a service definition would give the launcher: no variables of the runtime.
BASE_ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}


class Program:
    """One program folder: `folder` holds orvane-core, `runtime` and (by default) the stand-in."""

    def __init__(self, root: Path, *, runtime: str = "linked", standin_suffix: str | None = SUFFIXES[0]):
        self.root = root
        self.folder = root / "app"
        self.folder.mkdir(parents=True)
        self.core = self.folder / "orvane-core"
        shutil.copy2(CORE, self.core)
        if runtime == "linked":
            (self.folder / "runtime").symlink_to(RUNTIME_DIR)
        elif runtime == "no-library":
            # The standard library without the runtime's shared library: the loader would take the system's.
            lib = self.folder / "runtime" / "lib"
            lib.mkdir(parents=True)
            (lib / STDLIB_NAME).symlink_to((RUNTIME_DIR / "lib" / STDLIB_NAME).resolve())
        elif runtime == "no-stdlib":
            # The library itself is a file of the folder: a link out of it would be refused before that.
            lib = self.folder / "runtime" / "lib"
            lib.mkdir(parents=True)
            for entry in (RUNTIME_DIR / "lib").iterdir():
                if entry.name != STDLIB_NAME:
                    shutil.copy2(entry, lib / entry.name)
        elif runtime == "library-link":
            # runtime/lib holds a link to the system's copy of the library where the shipped file belongs.
            lib = self.folder / "runtime" / "lib"
            lib.mkdir(parents=True)
            (lib / STDLIB_NAME).symlink_to((RUNTIME_DIR / "lib" / STDLIB_NAME).resolve())
            (lib / RUNTIME_LIBRARY_NAME).symlink_to(SYSTEM_RUNTIME_LIBRARY)
        if standin_suffix is not None:
            self.add_standin(standin_suffix)

    @property
    def real_core(self) -> str:
        return os.path.realpath(self.core)

    @property
    def real_folder(self) -> str:
        return os.path.realpath(self.folder)

    def add_standin(self, suffix: str) -> Path:
        target = self.folder / ("orvane" + suffix)
        shutil.copy2(STANDIN, target)
        return target

    def run(self, *args: str, exe: Path | None = None, env: dict | None = None, **kwargs):
        full_env = dict(BASE_ENV)
        full_env.update(env or {})
        return subprocess.run([str(exe or self.core), *args], env=full_env, capture_output=True, text=True,
                              timeout=60, **kwargs)

    def report(self, *args: str, **kwargs):
        """Runs with a report file; gives (completed process, report)."""
        report_file = self.root / "report.json"
        if report_file.exists():
            report_file.unlink()
        done = self.run(*args, "--report", str(report_file), **kwargs)
        report = json.loads(report_file.read_text(encoding="utf-8")) if report_file.exists() else None
        return done, report

    def run_script(self, code: str, *args: str, **kwargs):
        """Runs Python code inside the launcher's runtime, before the stand-in's report."""
        script = self.root / "script.py"
        script.write_text(code, encoding="utf-8")
        return self.run("--run", str(script), *args, **kwargs)


@pytest.fixture
def program(tmp_path):
    return Program(tmp_path)


@pytest.fixture
def make_program(tmp_path):
    count = 0

    def make(**options):
        nonlocal count
        count += 1
        return Program(tmp_path / f"p{count}", **options)

    return make
