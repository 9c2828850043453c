"""The launcher's built-in module orvane._build_flavor, exercised by scripts run inside the launcher."""
import shutil
import textwrap

import pytest

from conftest import PROBE, SUFFIXES

PRELUDE = textwrap.dedent("""\
    import sys
    from pathlib import Path
    from orvane import _build_flavor as bf

    def raises(kind, call, *args):
        try:
            call(*args)
        except kind as error:
            return error
        raise AssertionError(f"{call.__name__}{args} did not raise {kind.__name__}")

    def replaceable_finders():
        return [f for f in sys.meta_path if isinstance(f, bf.ReplaceableFinder)]
    """)


def run_inside(program, code):
    done = program.run_script(PRELUDE + textwrap.dedent(code))
    assert done.returncode == 0, done.stderr


def add_probe(program, stem, suffix):
    target = program.folder / "orvane_data" / f"{stem}{suffix}"
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(PROBE, target)
    return target


def test_build_flavour_of_the_launchers_folder(program, tmp_path):
    # Reached through a linked folder: the data root lies under the resolved folder, missing or not.
    linked = tmp_path / "linked-app"
    linked.symlink_to(program.folder)
    code = f"""
        import orvane._build_flavor
        assert orvane._build_flavor is bf
        assert "orvane._build_flavor" in sys.builtin_module_names
        assert bf.__spec__.origin == "built-in"
        assert bf.is_compiled() is True
        assert bf.is_product_build() is bf.PRODUCT
        assert bf.cli_name() == ("orvane" if bf.PRODUCT else "python3 -m orvane")
        assert bf.DATA_DIR_NAME == "orvane_data"
        assert bf.RELEASE_DATE == ""
        assert isinstance(bf.VERSION, str) and bf.VERSION
        assert bf.REPLACEABLE_MODULES == ("pystray", "Xlib", "six")
        assert bf.data_root() == Path({program.real_folder!r}) / "orvane_data", bf.data_root()
        assert not bf.data_root().exists()
        """
    done = program.run_script(PRELUDE + textwrap.dedent(code), exe=linked / "orvane-core")
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("layout, loaded", [
    ({SUFFIXES[0]: "file", SUFFIXES[1]: "file"}, SUFFIXES[0]),
    ({SUFFIXES[1]: "file", SUFFIXES[2]: "file"}, SUFFIXES[1]),
    ({SUFFIXES[0]: "folder", SUFFIXES[2]: "file"}, SUFFIXES[2]),
])
def test_data_extension_takes_the_first_suffix_of_the_runtime(program, layout, loaded):
    for suffix, kind in layout.items():
        if kind == "file":
            add_probe(program, "ext/probe", suffix)
        else:
            (program.folder / "orvane_data" / "ext" / f"probe{suffix}").mkdir(parents=True)
    run_inside(program, f"""
        sys.modules["probe"] = "an older entry"
        module = bf.load_data_extension("probe", "ext/probe")
        assert sys.modules["probe"] is module
        assert module.__file__ == str(bf.data_root() / "ext" / "probe{loaded}"), module.__file__
        assert module.in_modules_at_init is True
        """)


def test_data_extension_without_a_file_names_the_base_path(program):
    (program.folder / "orvane_data" / "ext" / f"probe{SUFFIXES[0]}").mkdir(parents=True)
    run_inside(program, """
        error = raises(ImportError, bf.load_data_extension, "plugins.probe", "ext/probe")
        assert type(error) is ImportError
        assert str(error) == "no extension module " + str(bf.data_root() / "ext" / "probe"), str(error)
        assert error.name == "plugins.probe"
        assert "plugins.probe" not in sys.modules
        """)


@pytest.mark.parametrize("fullname, error_type, message", [
    ("probe_fail", "RuntimeError", "probe initialisation failed"),
    ("probe_interrupt", "KeyboardInterrupt", ""),
])
def test_failing_initialisation_leaves_no_module_entry(program, fullname, error_type, message):
    add_probe(program, "ext/probe", SUFFIXES[0])
    run_inside(program, f"""
        error = raises({error_type}, bf.load_data_extension, "{fullname}", "ext/probe")
        assert type(error) is {error_type} and str(error) == {message!r}
        assert "{fullname}" not in sys.modules
        """)


def test_one_replaceable_finder_per_folder_at_the_end_of_the_list(program):
    (program.folder / "replaceable").mkdir()
    run_inside(program, f"""
        bf.add_replaceable_path()
        bf.add_replaceable_path()
        finders = replaceable_finders()
        assert len(finders) == 1, finders
        assert finders[0].path == {program.real_folder + '/replaceable'!r}
        assert sys.meta_path[-1] is finders[0]
        """)


def test_no_finder_without_the_folder(program):
    (program.folder / "replaceable").write_text("not a folder", encoding="utf-8")
    run_inside(program, """
        bf.add_replaceable_path()
        assert replaceable_finders() == []
        """)


def test_replaceable_folder_serves_only_what_nothing_else_provides(program):
    folder = program.folder / "replaceable"
    (folder / "Xlib").mkdir(parents=True)
    (folder / "Xlib" / "__init__.py").write_text("ORIGIN = 'replaceable'\n", encoding="utf-8")
    (folder / "Xlib" / "display.py").write_text("ORIGIN = 'replaceable'\n", encoding="utf-8")
    (folder / "six.py").write_text("ORIGIN = 'replaceable'\n", encoding="utf-8")
    site = program.folder / "site-packages"
    site.mkdir()
    (site / "six.py").write_text("ORIGIN = 'site-packages'\n", encoding="utf-8")
    run_inside(program, """
        bf.add_replaceable_path()
        import Xlib.display, six
        assert Xlib.ORIGIN == "replaceable" and Xlib.display.ORIGIN == "replaceable"
        assert six.ORIGIN == "site-packages"
        raises(ModuleNotFoundError, __import__, "pystray")
        """)


@pytest.mark.parametrize("name", ["six.moves", "Xlib.display", "SIX", "xlib", "Pystray", "other"])
def test_finder_refuses_dotted_case_different_and_unlisted_names(program, name):
    folder = program.folder / "replaceable"
    for package in ("six", "SIX", "xlib", "Pystray", "other", "Xlib"):
        (folder / package).mkdir(parents=True, exist_ok=True)
        (folder / package / "__init__.py").write_text("", encoding="utf-8")
    (folder / "six" / "moves.py").write_text("", encoding="utf-8")
    (folder / "Xlib" / "display.py").write_text("", encoding="utf-8")
    run_inside(program, f"""
        finder = bf.ReplaceableFinder(str(Path(sys.executable).parent / "replaceable"))
        assert finder.lookup({name!r}) is None
        assert finder.find_spec({name!r}, None, None) is None
        listed = finder.lookup("six", ["/elsewhere"])
        assert listed is not None and listed.origin == finder.path + "/six/__init__.py", listed
        """)
