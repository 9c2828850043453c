/*
 * Carries paths, arguments and environment variables between the program's UTF-8 strings and the
 * forms the system uses. Windows builds convert through the wide calls, other builds pass the
 * bytes on as they are. The environment functions work on the state of the process itself, so a
 * value set here is seen by later reads.
 */
#include "orvane/platform/utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#if defined(_WIN32)
#include <cwchar>

#include "orvane/platform/win32/wide.hpp"
#else
extern char** environ;
#endif

namespace orvane::platform {

std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

#if defined(_WIN32)
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
    std::vector<std::string> out;
    // Starts at 1 to leave out the program's own name.
    for (int i = 1; i < argc; ++i) out.push_back(win32::utf8(std::wstring(argv[i])));
    return out;
}
#endif

std::optional<std::string> environment_variable(const std::string& name) {
#if defined(_WIN32)
    // The system's own wide block: the C run-time's copies may be made from the narrow one.
    const std::wstring wname = win32::wide(name);
    // The variable can grow between the call that asks for the size and the one that reads it, so
    // the pair is repeated, at most four times.
    for (int tries = 0; tries < 4; ++tries) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
        // Zero does not say by itself that the variable is unset; the last error, cleared just
        // before the call, does.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        std::wstring buf(n, L'\0');
        const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
        // On success the count leaves out the terminator and is below n; a buffer that has become
        // too small gives the needed size instead, which is not.
        if (got < n) {
            buf.resize(got);
            return win32::utf8(buf);
        }
    }
    return std::nullopt;
#else
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, since a later change of the environment may invalidate the pointer from
    // getenv.
    return std::string(v);
#endif
}

void set_environment_variable(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    if (::_wputenv_s(win32::wide(name).c_str(), win32::wide(value).c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "_wputenv_s " + name);
#else
    // The 1 makes setenv replace a value that is already there.
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
        throw std::system_error(errno, std::generic_category(), "setenv " + name);
#endif
}

std::map<std::string, std::string> process_environment() {
    std::map<std::string, std::string> env;
#if defined(_WIN32)
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return env;
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
        const std::string entry = win32::utf8(e, std::wcslen(e));
        const auto eq = entry.find('=', 1);  // "=C:=C:\x" entries start with "="
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
#else
    for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // Split at the first "=", so A=b=c gives A with the value b=c. An entry without "=" or
        // with an empty name is left out.
        if (eq != std::string::npos && eq > 0) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
#endif
    return env;
}

}  // namespace orvane::platform
