#pragma once
// The core launcher: starts the embedded runtime in isolated mode from the folder "runtime" beside the
// launcher's real file and has it run the bootstrap program.
#include <optional>
#include <string>

namespace orvane::launcher {

// Exit status of a start-up failure before the runtime runs.
inline constexpr int EXIT_STARTUP = 120;

// Room for the path of the running executable, terminator included.
inline constexpr std::size_t OWN_PATH_BUFFER = 1025;

// Name of the runtime's standard-library folder inside runtime/lib ("python" + the targeted version).
std::wstring stdlib_folder_name();

// The launcher's own path, absolute, with every symbolic link and relative part resolved;
// none when the system cannot tell it.
std::optional<std::string> resolved_own_path();

// a + "/" + b.
std::wstring join(const std::wstring& a, const std::wstring& b);

// The folder part of a path: everything before its last "/" (empty when there is none).
std::wstring folder_of(const std::wstring& path);

// Variables the runtime reads while it works out its paths, even when told to ignore its environment.
inline constexpr const char* RUNTIME_PATH_VARIABLES[] = {"PYTHONEXECUTABLE", "__PYVENV_LAUNCHER__"};

// Takes RUNTIME_PATH_VARIABLES out of the process's environment.
void clear_runtime_path_variables();

// A runtime library in use that is not the one shipped in runtime/lib, and why.
struct ForeignRuntime {
    enum Cause {
        preloaded,  // the caller had the loader preload it (LD_PRELOAD, /etc/ld.so.preload)
        link,       // runtime/lib holds a link to a library elsewhere
        elsewhere,  // the loader found none in runtime/lib and took another
    };
    Cause cause;
    std::string file;      // as the loader names it
    std::string resolved;  // that file with every link followed; empty when it cannot be told
};

// The runtime library this process runs on, judged as the file it resolves to, when that file does not
// lie in `own_folder`/runtime/lib; none when it does.
std::optional<ForeignRuntime> foreign_runtime_library(const std::string& own_folder);

// Runs the whole start-up and the runtime; the result is the process's exit status.
int run(int argc, char** argv);

}  // namespace orvane::launcher
