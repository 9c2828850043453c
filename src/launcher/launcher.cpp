#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "launcher.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <new>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "bootstrap.hpp"
#include "build_flavor_module.hpp"
#include "messages.hpp"

#ifndef ORVANE_PYTHON_VERSION
#error "ORVANE_PYTHON_VERSION must name the runtime version the build targets"
#endif

namespace orvane::launcher {

namespace {

#define ORVANE_WIDEN2(x) L##x
#define ORVANE_WIDEN(x) ORVANE_WIDEN2(x)

int failure_code(const PyStatus& status) { return status.exitcode != 0 ? status.exitcode : EXIT_STARTUP; }

// Ends a failed start-up stage: the record is cleared, an exit request ends quietly with its own code.
int fail_stage(PyConfig* config, const char* stage, const PyStatus& status) {
    if (config != nullptr) PyConfig_Clear(config);
    if (PyStatus_IsExit(status)) return status.exitcode;
    report(stderr, MSG_CANNOT_START, stage, status.err_msg != nullptr ? status.err_msg : MSG_UNKNOWN_ERROR);
    return failure_code(status);
}

int out_of_memory() {
    report(stderr, "%s", MSG_OUT_OF_MEMORY);
    return EXIT_STARTUP;
}

// Path text with links resolved; empty when it cannot be told.
std::string real_folder(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string out(real);
    std::free(real);
    return out;
}

}  // namespace

void clear_runtime_path_variables() {
    // The runtime's path calculation reads these even with its environment ignored, and they would
    // replace the executable the launcher names.
    for (const char* name : RUNTIME_PATH_VARIABLES) ::unsetenv(name);
}

namespace {

std::string parent_of(const std::string& path) {
    const auto cut = path.rfind('/');
    return cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : path.substr(0, cut);
}

// Whether the loader put `loaded` (resolved: `resolved`) in first because it was told to preload it:
// an entry of LD_PRELOAD (blanks or colons between them) or of /etc/ld.so.preload naming that file.
bool named_for_preloading(const std::string& loaded, const std::string& resolved) {
    auto names_it = [&](const std::string& list, const char* separators) {
        std::size_t at = 0;
        while (at < list.size()) {
            const std::size_t end = std::min(list.find_first_of(separators, at), list.size());
            const std::string entry = list.substr(at, end - at);
            at = end + 1;
            if (entry.empty()) continue;
            // A bare name is looked for like a needed library; a path names its file.
            if (entry.find('/') == std::string::npos ? entry == loaded.substr(loaded.rfind('/') + 1)
                                                     : !resolved.empty() && real_folder(entry) == resolved)
                return true;
        }
        return false;
    };
    if (const char* env = std::getenv("LD_PRELOAD"); env != nullptr && names_it(env, " :")) return true;
    std::string listed;
    if (std::FILE* f = std::fopen("/etc/ld.so.preload", "re")) {
        char buffer[4096];
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
        std::fclose(f);
        listed.assign(buffer, n);
    }
    return names_it(listed, " \t\n");
}

}  // namespace

std::optional<ForeignRuntime> foreign_runtime_library(const std::string& own_folder) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &info) == 0 || info.dli_fname == nullptr)
        return ForeignRuntime{ForeignRuntime::elsewhere, "an unknown file", {}};
    // The file the loader mapped, judged with every link followed: a link in runtime/lib to another
    // copy of the library is another library.
    const std::string loaded(info.dli_fname);
    const std::string resolved = real_folder(loaded);
    const std::string bundled = real_folder(own_folder + "/runtime/lib");
    if (!bundled.empty() && !resolved.empty() && parent_of(resolved) == bundled) return std::nullopt;
    if (named_for_preloading(loaded, resolved)) return ForeignRuntime{ForeignRuntime::preloaded, loaded, resolved};
    if (!bundled.empty() && real_folder(parent_of(loaded)) == bundled && !resolved.empty())
        return ForeignRuntime{ForeignRuntime::link, loaded, resolved};
    return ForeignRuntime{ForeignRuntime::elsewhere, loaded, resolved};
}

std::wstring stdlib_folder_name() { return std::wstring(L"python") + ORVANE_WIDEN(ORVANE_PYTHON_VERSION); }

std::optional<std::string> resolved_own_path() {
    char buffer[OWN_PATH_BUFFER];
#ifdef __APPLE__
    // The loader's answer may name a link or hold ".." parts; a path that does not fit fails.
    std::uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) != 0) return std::nullopt;
#else
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // A path that fills the whole buffer may have been cut.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    buffer[n] = '\0';
#endif
    char* real = ::realpath(buffer, nullptr);
    if (real == nullptr) return std::nullopt;
    std::string path(real);
    std::free(real);
    return path;
}

std::wstring join(const std::wstring& a, const std::wstring& b) {
    std::wstring joined;
    joined.reserve(a.size() + b.size() + 2);
    joined.append(a).append(1, L'/').append(b);
    return joined;
}

std::wstring folder_of(const std::wstring& path) {
    auto cut = path.rfind(L'/');
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

int run(int argc, char** argv) {
    clear_runtime_path_variables();
    // Only the runtime shipped beside the launcher may run the program: the system's loader falls back
    // to another copy of the library when the bundled one is missing.
    if (auto resolved = resolved_own_path()) {
        const auto cut = resolved->rfind('/');
        const std::string own_folder = cut == std::string::npos ? std::string(".") : resolved->substr(0, cut);
        if (auto foreign = foreign_runtime_library(own_folder)) {
            const std::string bundled = own_folder + "/runtime/lib";
            switch (foreign->cause) {
                case ForeignRuntime::preloaded:
                    report(stderr, MSG_PRELOADED_RUNTIME, foreign->file.c_str(), bundled.c_str());
                    break;
                case ForeignRuntime::link:
                    report(stderr, MSG_LINKED_RUNTIME, foreign->file.c_str(), foreign->resolved.c_str(),
                           bundled.c_str());
                    break;
                case ForeignRuntime::elsewhere:
                    report(stderr, MSG_FOREIGN_RUNTIME, foreign->file.c_str(), bundled.c_str());
                    break;
            }
            return EXIT_STARTUP;
        }
    }

    // Pre-initialise the runtime: isolated, UTF-8 mode on.
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.utf8_mode = 1;
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status)) return fail_stage(nullptr, "pre-initialise", status);

    std::wstring own;
    std::wstring folder;
    std::wstring home;
    std::wstring stdlib;
    std::wstring dynload;
    std::wstring site_packages;
    try {
        // Find our own path, resolved, decoded as the runtime decodes paths.
        auto resolved = resolved_own_path();
        wchar_t* wide = resolved ? Py_DecodeLocale(resolved->c_str(), nullptr) : nullptr;
        if (wide == nullptr) {
            report(stderr, "%s", MSG_NO_OWN_PATH);
            return EXIT_STARTUP;
        }
        own = wide;
        PyMem_RawFree(wide);
        set_launcher_path(*resolved);

        // The folder of the real file, and the runtime home in it.
        folder = folder_of(own);
        home = join(folder, L"runtime");
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }

    // The launcher's own built-in modules; known to the runtime before it starts.
    if (PyImport_AppendInittab(BUILD_FLAVOR_MODULE, &init_build_flavor_module) != 0) return out_of_memory();
    if (PyImport_AppendInittab(LAUNCHER_MODULE, &init_launcher_module) != 0) return out_of_memory();

    // Configure the runtime: isolated, no environment, no site import, no bytecode written.
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.use_environment = 0;
    config.install_signal_handlers = 1;
    config.parse_argv = 0;
    config.site_import = 0;
    config.optimization_level = 0;
    config.write_bytecode = 0;
    config.user_site_directory = 0;
    config.safe_path = 1;
    config.pathconfig_warnings = 0;
    config.module_search_paths_set = 1;

    // Set the program name, home, arguments, module search path and start command, then initialise.
    status = PyConfig_SetString(&config, &config.program_name, own.c_str());
    if (PyStatus_Exception(status)) return fail_stage(&config, "program name", status);
    status = PyConfig_SetString(&config, &config.executable, own.c_str());
    if (PyStatus_Exception(status)) return fail_stage(&config, "executable", status);
    status = PyConfig_SetString(&config, &config.home, home.c_str());
    if (PyStatus_Exception(status)) return fail_stage(&config, "home", status);
    status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (PyStatus_Exception(status)) return fail_stage(&config, "argv", status);
    try {
        stdlib = join(join(home, L"lib"), stdlib_folder_name());
        dynload = join(stdlib, L"lib-dynload");
        site_packages = join(folder, L"site-packages");
    } catch (const std::bad_alloc&) {
        PyConfig_Clear(&config);
        return out_of_memory();
    }
    for (const std::wstring* entry : {&stdlib, &dynload, &site_packages}) {
        status = PyWideStringList_Append(&config.module_search_paths, entry->c_str());
        if (PyStatus_Exception(status)) return fail_stage(&config, "module search path", status);
    }
    status = PyConfig_SetString(&config, &config.run_command, BOOTSTRAP);
    if (PyStatus_Exception(status)) return fail_stage(&config, "command", status);
    status = Py_InitializeFromConfig(&config);
    if (PyStatus_Exception(status)) return fail_stage(&config, "initialise", status);

    // Run the start command.
    PyConfig_Clear(&config);
    install_build_flavor_finder();
    return Py_RunMain();
}

}  // namespace orvane::launcher
