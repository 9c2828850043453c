#pragma once
// The built-in module "orvane._build_flavor" that the launcher gives its runtime: the build flavour of the
// launcher's folder, the loader of extension modules from the data root and the finder of the folder
// "replaceable" beside the executable.
#include <Python.h>

#include <string>

namespace orvane::launcher {

inline constexpr const char* BUILD_FLAVOR_MODULE = "orvane._build_flavor";

// Tray-icon library, X11 client library, and the compatibility library the X11 client needs.
inline constexpr const char* REPLACEABLE_MODULE_NAMES[] = {"pystray", "Xlib", "six"};

inline constexpr const char* DATA_DIR_NAME = "orvane_data";

// The launcher's resolved path; the module's data root lies beside it. Set before the runtime starts.
void set_launcher_path(const std::string& resolved);

// The module's initialisation function, for the runtime's table of built-in modules.
extern "C" PyObject* init_build_flavor_module();

// A top-level built-in module the bootstrap can import before the program module exists: path() gives
// the launcher's resolved path, the one fact the runtime's own idea of its executable must not decide.
inline constexpr const char* LAUNCHER_MODULE = "_orvane_core";
extern "C" PyObject* init_launcher_module();

// The runtime's built-in importer declines dotted names once a parent package is given, so a finder of
// our own answers exactly the built-in module's name. Needs an initialised runtime; failing is harmless
// (the module then cannot be imported and the import says so).
void install_build_flavor_finder();

}  // namespace orvane::launcher
