#pragma once
// The program the embedded runtime runs first: it makes the standard streams usable, loads the compiled
// program module lying beside the launcher's real file and calls its entry with the launcher's command line.

namespace orvane::launcher {

inline constexpr const wchar_t* BOOTSTRAP =
    LR"PY(import sys
if sys.stdout is None or sys.stderr is None:
    # Started without attached streams (a service, a scheduled task): write into the null device instead.
    _ov_null = open(__import__('os').devnull, 'w', encoding='utf-8')
    if sys.stdout is None:
        sys.stdout = _ov_null
    if sys.stderr is None:
        sys.stderr = _ov_null
    sys.__stdout__ = sys.stdout
    sys.__stderr__ = sys.stderr
    del _ov_null
# The launcher's own resolved path: the runtime's sys.executable can be moved by variables it reads even
# in isolation.
_ov_launcher = __import__('_orvane_core').path()
sys.executable = _ov_launcher
def _ov_load():
    import os
    import importlib.machinery
    import importlib.util
    folder = os.path.dirname(_ov_launcher)
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(folder, 'orvane' + suffix)
        if os.path.isfile(path):
            break
    else:
        raise SystemExit('orvane-core: the compiled program module is missing; reinstall')
    loader = importlib.machinery.ExtensionFileLoader('orvane', path)
    spec = importlib.util.spec_from_file_location('orvane', path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    # Entered before its initialisation runs, so that imports of 'orvane' made meanwhile find it.
    sys.modules['orvane'] = module
    loader.exec_module(module)
_ov_load()
del _ov_load
sys.argv[0] = _ov_launcher
del _ov_launcher
from orvane.cli import main
sys.exit(main())
)PY";

}  // namespace orvane::launcher
