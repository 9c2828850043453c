"""orvane-core run as installed: a program folder with the launcher, its runtime and the stand-in."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BASE_ENV, CORE, RUNTIME_DIR, RUNTIME_LIBRARY_NAME, STDLIB_NAME, SUFFIXES, SYSTEM_RUNTIME_LIBRARY

MISSING_MODULE = "orvane-core: the compiled program module is missing; reinstall\n"

# Variables that would configure the runtime if it read its environment.
RUNTIME_VARIABLES = {
    "PYTHONHOME": "/nonexistent-home",
    "PYTHONPATH": "/nonexistent-path",
    "PYTHONSTARTUP": "/nonexistent-startup.py",
    "PYTHONVERBOSE": "1",
    "PYTHONOPTIMIZE": "2",
    "PYTHONINSPECT": "1",
    "PYTHONWARNINGS": "error",
    "PYTHONUTF8": "0",
    "PYTHONNOUSERSITE": "",
    "PYTHONSAFEPATH": "",
    "PYTHONIOENCODING": "latin-1",
    "PYTHONPLATLIBDIR": "lib64",
}


def expected_path(folder):
    stdlib = f"{folder}/runtime/lib/{STDLIB_NAME}"
    return [stdlib, f"{stdlib}/lib-dynload", f"{folder}/site-packages"]


def test_through_a_link_with_runtime_variables_set(program, tmp_path):
    links = tmp_path / "bin"
    links.mkdir()
    link = links / "svc"
    link.symlink_to(program.core)
    args = ["-c", "print('runtime ran -c')", "-E", "--exit", "5"]

    done, report = program.report(*args, exe=link, env=RUNTIME_VARIABLES)

    assert done.returncode == 5, done.stderr
    assert report["argv"] == [program.real_core, *args, "--report", str(tmp_path / "report.json")]
    assert report["orig_argv"][0] == str(link)
    assert report["executable"] == program.real_core
    assert report["path"] == expected_path(program.real_folder)
    assert report["isolated"] == 1
    assert report["flags"] == {
        "ignore_environment": 1, "no_user_site": 1, "no_site": 1, "optimize": 0, "dont_write_bytecode": 1,
        "safe_path": True, "utf8_mode": 1, "verbose": 0, "inspect": 0}
    assert report["warnoptions"] == []
    assert "runtime ran -c" not in done.stdout.splitlines()
    assert report["module_file"] == f"{program.real_folder}/orvane{SUFFIXES[0]}"


# What the runtime reads while it works out its paths, isolated or not (and the variables above for good
# measure): each names another program folder holding its own copy of the launcher and the module.
PATH_VARIABLES = ["PYTHONEXECUTABLE", "__PYVENV_LAUNCHER__", "PYTHONHOME", "PYTHONPATH", "PATH"]


@pytest.mark.parametrize("name", PATH_VARIABLES)
def test_path_variables_never_move_the_launcher(make_program, name):
    program = make_program()
    other = make_program()
    (program.folder / "replaceable").mkdir()
    (other.folder / "replaceable").mkdir()
    value = str(other.core) if name != "PATH" else f"{other.folder}:/usr/bin:/bin"
    done, report = program.report(env={name: value})
    assert done.returncode == 0, done.stderr
    assert report["argv"][0] == program.real_core
    assert report["executable"] == program.real_core
    assert report["module_file"] == f"{program.real_folder}/orvane{SUFFIXES[0]}"
    assert report["path"] == expected_path(program.real_folder)
    done = program.run_script(
        "import sys\n"
        "from orvane import _build_flavor as bf\n"
        "bf.add_replaceable_path()\n"
        "found = [f.path for f in sys.meta_path if isinstance(f, bf.ReplaceableFinder)]\n"
        f"assert found == [{program.real_folder + '/replaceable'!r}], found\n"
        f"assert str(bf.data_root()) == {program.real_folder + '/orvane_data'!r}, bf.data_root()\n",
        env={name: value})
    assert done.returncode == 0, done.stderr


def test_a_missing_folder_in_a_path_variable_is_no_reason_to_fail(program, tmp_path):
    done, report = program.report(env={"PYTHONEXECUTABLE": str(tmp_path / "nowhere" / "orvane-core")})
    assert done.returncode == 0, done.stderr
    assert report["module_file"] == f"{program.real_folder}/orvane{SUFFIXES[0]}"


def test_without_its_runtime_library_the_launcher_refuses(make_program):
    # The system's loader falls back to the system's copy of the library: the launcher notices and stops.
    program = make_program(runtime="no-library")
    done = program.run("supervise")
    assert done.returncode == 120, done.stderr
    assert re.fullmatch(r"orvane-core: the runtime library /\S+ is a library from elsewhere, not the one shipped in "
                        + re.escape(f"{program.real_folder}/runtime/lib") + "; repair or reinstall to put the shipped "
                        "file back", done.stderr.splitlines()[-1]), done.stderr
    assert done.stdout == ""


def test_a_preloaded_runtime_library_is_refused_naming_the_preload(program):
    # Reinstalling would not help: the cause is the caller's environment, and the message says so.
    for preload in (str(SYSTEM_RUNTIME_LIBRARY), f"libc.so.6 {SYSTEM_RUNTIME_LIBRARY}:libm.so.6"):
        done = program.run("supervise", env={"LD_PRELOAD": preload})
        assert done.returncode == 120, (preload, done.stderr)
        assert done.stderr.splitlines()[-1] == (
            f"orvane-core: the runtime library {SYSTEM_RUNTIME_LIBRARY} was preloaded (LD_PRELOAD or "
            f"/etc/ld.so.preload) in place of the one in {program.real_folder}/runtime/lib; start orvane-core without "
            "preloading a runtime library"), done.stderr
        assert done.stdout == ""


def test_a_link_in_runtime_lib_to_another_library_is_refused(make_program):
    # The folder is the right one; the file behind the name is not.
    program = make_program(runtime="library-link")
    done = program.run("supervise")
    assert done.returncode == 120, done.stderr
    assert done.stderr.splitlines()[-1] == (
        f"orvane-core: the runtime library {program.real_folder}/runtime/lib/{RUNTIME_LIBRARY_NAME} is a link to "
        f"{SYSTEM_RUNTIME_LIBRARY}, a library from elsewhere, not the one shipped in {program.real_folder}/runtime/lib; "
        "repair or reinstall to put the shipped file back"), done.stderr
    assert done.stdout == ""


def test_program_module_is_registered_before_its_initialisation(program):
    done, report = program.report()
    assert done.returncode == 0, done.stderr
    assert report["in_modules_at_init"] is True


@pytest.mark.parametrize("value, status, message", [
    ("0", 0, None),
    ("3", 3, None),
    ("200", 200, None),
    ("none", 0, None),
    ("stopped by request", 1, "stopped by request"),
])
def test_exit_status_is_the_entrys_return_value(program, value, status, message):
    done = program.run("--exit", value)
    assert done.returncode == status, done.stderr
    if message is not None:
        assert done.stderr.endswith(message + "\n")


def test_missing_program_module_gives_1_and_the_message(make_program):
    program = make_program(standin_suffix=None)
    done = program.run("supervise")
    assert done.returncode == 1
    assert done.stderr == MISSING_MODULE


@pytest.mark.parametrize("files, loaded", [
    ({SUFFIXES[0]: "file", SUFFIXES[1]: "file"}, SUFFIXES[0]),
    ({SUFFIXES[1]: "file", SUFFIXES[2]: "file"}, SUFFIXES[1]),
    ({SUFFIXES[0]: "folder", SUFFIXES[2]: "file"}, SUFFIXES[2]),
])
def test_first_suffix_of_the_runtime_wins(make_program, files, loaded):
    program = make_program(standin_suffix=None)
    for suffix, kind in files.items():
        if kind == "file":
            program.add_standin(suffix)
        else:
            (program.folder / ("orvane" + suffix)).mkdir()
    done, report = program.report()
    assert done.returncode == 0, done.stderr
    assert report["module_file"] == f"{program.real_folder}/orvane{loaded}"


def test_only_folders_named_like_the_module_count_as_missing(make_program):
    program = make_program(standin_suffix=None)
    (program.folder / ("orvane" + SUFFIXES[0])).mkdir()
    done = program.run()
    assert (done.returncode, done.stderr) == (1, MISSING_MODULE)


def test_runtime_without_standard_library_fails_at_initialise(make_program):
    program = make_program(runtime="no-stdlib")
    done = program.run("supervise")
    assert done.returncode == 120
    last = done.stderr.splitlines()[-1]
    assert re.fullmatch(r"orvane-core: cannot start the runtime \(initialise\): .+", last), done.stderr
    assert "unknown error" not in last


def _closing(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


@pytest.mark.parametrize("closed, stdout_name, stderr_name", [
    ((1, 2), os.devnull, os.devnull),
    ((1,), os.devnull, "<stderr>"),
    ((2,), "<stdout>", os.devnull),
])
def test_service_runs_without_standard_streams(program, tmp_path, closed, stdout_name, stderr_name):
    report_file = tmp_path / "streams.json"
    # Plain subprocess: capture_output would give the child open pipes.
    env = {"PATH": "/usr/bin:/bin"}
    done = subprocess.run([str(program.core), "--report", str(report_file), "--exit", "7"], env=env,
                          stdin=subprocess.DEVNULL, preexec_fn=_closing(*closed), timeout=60)
    assert done.returncode == 7
    import json
    report = json.loads(report_file.read_text(encoding="utf-8"))
    assert (report["stdout_name"], report["stderr_name"]) == (stdout_name, stderr_name)
    assert report["saved_streams_current"] is True


def test_site_packages_beside_the_launcher_is_searched(program):
    site = program.folder / "site-packages"
    site.mkdir()
    (site / "svc_helper.py").write_text("VALUE = 'from site-packages'\n", encoding="utf-8")
    done = program.run_script(
        "import svc_helper, os\n"
        f"assert svc_helper.__file__ == {str(program.real_folder)!r} + '/site-packages/svc_helper.py'\n")
    assert done.returncode == 0, done.stderr


def test_links_against_the_runtime_library_in_its_own_folder(program):
    dynamic = subprocess.run(["readelf", "-d", str(CORE)], capture_output=True, text=True, check=True).stdout
    # DT_RPATH, which the loader searches before LD_LIBRARY_PATH; a DT_RUNPATH would come after it.
    assert re.search(r"\(RPATH\)\s+Library rpath: \[\$ORIGIN/runtime/lib\]", dynamic)
    assert "(RUNPATH)" not in dynamic
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(libpython[^]]+)\]", dynamic)
    assert len(needed) == 1
    resolved = subprocess.run(["ldd", str(program.core)], capture_output=True, text=True, check=True).stdout
    assert f"{needed[0]} => {program.folder}/runtime/lib/{needed[0]}" in resolved


def _library_folder_with_the_runtime_library(tmp_path) -> Path:
    """A folder of the caller's choice holding a working copy of the runtime's shared library."""
    folder = tmp_path / "caller-lib"
    folder.mkdir()
    library = os.path.realpath(os.environ["ORVANE_RUNTIME_LIBRARY"])
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(libpython[^]]+)\]",
                        subprocess.run(["readelf", "-d", str(CORE)], capture_output=True, text=True,
                                       check=True).stdout)[0]
    shutil.copy2(library, folder / needed)
    return folder


def test_library_path_of_the_caller_never_stands_in_for_the_runtime(program, tmp_path):
    caller = _library_folder_with_the_runtime_library(tmp_path)
    env = dict(BASE_ENV, LD_LIBRARY_PATH=str(caller))
    resolved = subprocess.run(["ldd", str(program.core)], env=env, capture_output=True, text=True, check=True).stdout
    assert f"=> {program.folder}/runtime/lib/" in resolved
    assert str(caller) not in resolved


@pytest.mark.parametrize("library_path", ["caller", "system"])
def test_launcher_without_its_runtime_folder_fails_at_start_up(make_program, tmp_path, library_path):
    program = make_program(runtime=None)
    folder = (_library_folder_with_the_runtime_library(tmp_path) if library_path == "caller"
              else Path(os.path.realpath(os.environ["ORVANE_RUNTIME_LIBRARY"])).parent)
    done = program.run("supervise", env={"LD_LIBRARY_PATH": str(folder)})
    assert done.returncode == 120, done.stderr
    last = done.stderr.splitlines()[-1]
    assert re.fullmatch(r"orvane-core: the runtime library /\S+ is a library from elsewhere, not the one shipped in "
                        r".*/runtime/lib; repair or reinstall to put the shipped file back", last), done.stderr


def test_copied_runtime_folder_is_self_contained(make_program):
    program = make_program(runtime=None)
    runtime = program.folder / "runtime"
    subprocess.run([os.environ["ORVANE_CMAKE"], f"-DDEST={runtime}",
                    f"-DLIBRARY={os.environ['ORVANE_RUNTIME_LIBRARY']}",
                    f"-DSTDLIB={os.environ['ORVANE_STDLIB_SOURCE']}", f"-DSTDLIB_NAME={STDLIB_NAME}", "-DCOPY=ON",
                    "-P", os.environ["ORVANE_MAKE_RUNTIME"]], check=True, capture_output=True, timeout=120)
    root = os.path.realpath(runtime)
    for folder, dirs, files in os.walk(runtime):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                assert os.path.realpath(path).startswith(root + "/"), path
    assert not (runtime / "lib" / STDLIB_NAME / "dist-packages").exists()
    done, report = program.report("tray", "--open-ui")
    assert done.returncode == 0, done.stderr
    assert report["path"] == expected_path(program.real_folder)
    resolved = subprocess.run(["ldd", str(program.core)], capture_output=True, text=True, check=True).stdout
    assert f"=> {runtime}/lib/" in resolved


def test_build_tree_launcher_starts_its_runtime():
    # The build tree has a runtime folder beside the launcher but no service program.
    done = subprocess.run([str(CORE)], env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (1, MISSING_MODULE)


def _launcher_at_length(root, length):
    """Copies the launcher (with a runtime folder) to a folder chosen so that its real path has `length` bytes."""
    base = os.path.realpath(root)
    tail = len("/orvane-core")
    parts = []
    room = length - len(base) - tail
    while room > 0:
        size = min(200, room - 1)
        if 0 < room - (size + 1) < 2:  # leave room for at least "/d"
            size -= 1
        parts.append("d" * size)
        room -= size + 1
    folder = os.path.join(base, *parts)
    os.makedirs(folder)
    core = os.path.join(folder, "orvane-core")
    shutil.copy2(CORE, core)
    os.symlink(RUNTIME_DIR, os.path.join(folder, "runtime"))
    assert len(core) == length
    return core


@pytest.mark.parametrize("length, status, message", [
    (1024, 1, MISSING_MODULE),
    (1025, 120, "orvane-core: cannot find its own path\n"),
    (2000, 120, "orvane-core: cannot find its own path\n"),
])
def test_own_path_must_fit_its_buffer(tmp_path, length, status, message):
    core = _launcher_at_length(tmp_path, length)
    done = subprocess.run([core], env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (status, message)


@pytest.mark.skipif("ORVANE_TICKSCAN" not in os.environ, reason="kernel module not built")
def test_service_program_loads_the_kernel_module_in_the_launchers_process(program):
    import numpy
    kernel = program.folder / "orvane" / "dsp" / os.path.basename(os.environ["ORVANE_TICKSCAN"])
    kernel.parent.mkdir(parents=True)
    shutil.copy2(os.environ["ORVANE_TICKSCAN"], kernel)
    site = program.folder / "site-packages"
    site.mkdir()
    (site / "numpy").symlink_to(os.path.dirname(numpy.__file__))
    done = program.run_script(
        "import orvane.dsp._tickscan as kernel\n"
        f"assert kernel.__file__ == {str(kernel.resolve())!r}, kernel.__file__\n"
        "assert callable(kernel.detect_core) and callable(kernel.detect_hold)\n")
    assert done.returncode == 0, done.stderr


def test_runtime_installs_its_signal_handlers(program):
    # An isolated configuration leaves them off by default. The runtime's own set ignores SIGPIPE (a
    # closed client socket is an error, not the end of the service) and turns SIGINT into
    # KeyboardInterrupt; the test runner hands the launcher both at their defaults.
    done = program.run_script(
        "import signal\n"
        "assert signal.getsignal(signal.SIGPIPE) is signal.SIG_IGN, signal.getsignal(signal.SIGPIPE)\n"
        "assert signal.getsignal(signal.SIGINT) is signal.default_int_handler, signal.getsignal(signal.SIGINT)\n")
    assert done.returncode == 0, done.stderr
