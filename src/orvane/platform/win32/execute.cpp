// The real command execution on Windows: CreateProcessW with the command line built by the Microsoft C
// run-time's rules, no shell, standard input from NUL, both outputs captured. The outputs are decoded from
// the OEM code page (GetOEMCP) unless the call says the child writes UTF-8: the console tools (sc, net,
// reg, icacls) and PowerShell write to a pipe in it, not in the ANSI one. Built only for Windows.
#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "orvane/errors.hpp"
#include "orvane/platform/execute.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/platform/win32/wide.hpp"
#include "orvane/platform/windows_programs.hpp"

namespace orvane::platform {

namespace {

using win32::fail;
using win32::utf8;
using win32::wide;

// Owns one Win32 handle and closes it when it goes. It can be moved into a new object but not
// assigned, and a moved-from Handle holds null, so the same handle is not closed twice.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    HANDLE get() const { return h_; }
    // Gives a Win32 call the place to write a new handle to. What was held is closed first, as it
    // would otherwise be overwritten and leak.
    HANDLE* out() {
        reset();
        return &h_;
    }
    void reset() {
        // Both values mean no handle: some Win32 calls report failure as null, others as
        // INVALID_HANDLE_VALUE.
        if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

std::string system_folder() {
    wchar_t buf[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
    // For a buffer that is too small the call returns the size it needs, so a count of MAX_PATH or
    // more is a failure too.
    if (n == 0 || n >= MAX_PATH) fail(::GetLastError(), "GetSystemDirectoryW");
    return utf8(buf, n);
}

std::string installer_variable(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    // An unset variable gives empty text, which search_path hands on as an empty search path.
    if (n == 0) return {};
    std::wstring buf(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, buf.data(), n);
    buf.resize(got);
    return utf8(buf);
}

bool ascii_iequal(const std::string& a, const std::string& b) {
    // The sizes are compared first, which keeps std::equal from reading past the end of b. Only A
    // to Z are folded, enough for a name like PATH.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

// The search path the child would see: its own environment's Path when one is given.
std::string search_path(const std::optional<Env>& env) {
    if (!env) return installer_variable(L"PATH");
    for (const auto& [k, v] : *env)
        if (ascii_iequal(k, "PATH")) return v;
    return {};
}

bool is_file(const std::string& path) {
    const DWORD a = ::GetFileAttributesW(wide(path).c_str());
    // A folder that bears the program's name does not count. resolve_windows_program gets this
    // function as its test for a candidate.
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// "k=v\0k=v\0\0", sorted without regard to case as Windows expects.
std::wstring environment_block(const Env& env) {
    // With B=2 and a=1 the block is a=1, NUL, B=2, NUL and one more NUL that ends it.
    std::vector<std::wstring> items;
    for (const auto& [k, v] : env) items.push_back(wide(k) + L"=" + wide(v));
    std::sort(items.begin(), items.end(), [](const std::wstring& a, const std::wstring& b) {
        return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& i : items) {
        block += i;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// Output in the OEM code page (or UTF-8) as UTF-8 (undecodable bytes become U+FFFD), line ends folded to
// "\n". A byte-order mark that a UTF-8 writer may put first is not part of the text.
std::string decode_output(const std::string& raw, OutputEncoding encoding) {
    std::string_view bytes = raw;
    if (encoding == OutputEncoding::utf8 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    std::string text;
    // MultiByteToWideChar treats a length of zero as an error, so empty output skips the
    // conversion. The rest is converted in one go, so a character split between two reads of the
    // pipe is whole again here.
    if (!bytes.empty()) {
        const UINT page = encoding == OutputEncoding::utf8 ? CP_UTF8 : ::GetOEMCP();
        const int n = ::MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        std::wstring w(static_cast<std::size_t>(n), L'\0');
        ::MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
        text = utf8(w);
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // CR LF gives one line feed, and a CR alone gives one too.
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

Handle null_device(DWORD access) {
    // The TRUE makes the handle inheritable, which a handle must be to serve as a child's standard
    // stream.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(::GetLastError(), "CreateFileW(NUL)");
    return Handle(h);
}

// A pipe whose write end the child inherits.
void child_pipe(Handle& read, Handle& write) {
    // Both ends are created inheritable, then the flag is taken from the read end, which stays
    // with the installer.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(read.out(), write.out(), &sa, 0)) fail(::GetLastError(), "CreatePipe");
    ::SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0);
}

// Blocks until the write end is closed everywhere, as ReadFile fails only then. The caller must
// therefore close its own copy of the write end.
std::string read_all(HANDLE h) {
    std::string out;
    char buf[8192];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
}

// A started child. Only the three standard handles are inherited (a handle list), so no other handle of
// the installer leaks into it.
struct Started {
    Handle process;
    DWORD pid = 0;
};

// Resolves the program, prepares the command line, environment and handle list, then starts the
// process. None means that the program was not found; other failures throw. The handles in, out
// and err stay the caller's and are not closed here.
std::optional<Started> create(const Argv& argv, const std::optional<Env>& env,
                              const std::optional<std::filesystem::path>& cwd, HANDLE in, HANDLE out, HANDLE err,
                              DWORD flags) {
    const std::optional<std::string> program =
        resolve_windows_program(argv.front(), system_folder(), search_path(env), is_file);
    if (!program) return std::nullopt;
    // Passed apart from the command line, so CreateProcessW does no search of its own. The line
    // still begins with argv[0] as the caller wrote it.
    const std::wstring app = wide(*program);
    // Not const, because CreateProcessW may write into the command-line buffer.
    std::wstring line = wide(windows_command_line(argv));
    std::wstring block;
    if (env) block = environment_block(*env);
    const std::wstring dir = cwd ? cwd->wstring() : std::wstring();

    // The first call is expected to fail; it is made for the size it puts here.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attr_buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size))
        fail(::GetLastError(), "InitializeProcThreadAttributeList");
    // The attribute list keeps a pointer to this array rather than a copy, so the array must live
    // until the process is created.
    HANDLE inherit[3] = {in, out, err};
    // start_detached passes one handle for both outputs, and the list must not name a handle
    // twice.
    const DWORD count = out == err ? 2 : 3;
    const bool listed = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                    count * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    if (listed) {
        si.lpAttributeList = attrs;
        // Without this flag CreateProcessW would read si as a plain STARTUPINFOW and ignore the
        // attribute list.
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags | CREATE_UNICODE_ENVIRONMENT,
                         env ? block.data() : nullptr, cwd ? dir.c_str() : nullptr, &si.StartupInfo, &pi);
    // Read before the clean-up call below, which could change the thread's last error.
    const DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    if (!ok) {
        // The file can be gone by now although the search found it; that counts as not found as
        // well.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
        fail(error, argv.front().c_str());
    }
    ::CloseHandle(pi.hThread);
    Started s;
    *s.process.out() = pi.hProcess;
    s.pid = pi.dwProcessId;
    return s;
}

// 127 is the status POSIX shells give for a command that is not found, so run reports a missing
// program as a result and not as an exception.
CommandResult not_found(const std::string& program) { return {127, "", not_found_message(program)}; }

class Win32Execute final : public Execute {
public:
    // Starts the child, reads both outputs on threads while waiting for it, and decodes them after
    // it has ended. A non-zero exit code is an ordinary result; a time-out throws with the output
    // gathered so far.
    CommandResult run(const Argv& argv, const RunOptions& options) override {
        refuse_while_testing(argv);
        if (argv.empty()) throw ValueError("a command needs at least the program");
        Handle out_r, out_w, err_r, err_w;
        child_pipe(out_r, out_w);
        child_pipe(err_r, err_w);
        Handle in = null_device(GENERIC_READ);
        std::optional<Started> child =
            create(argv, options.env, options.cwd, in.get(), out_w.get(), err_w.get(), CREATE_NO_WINDOW);
        if (!child) return not_found(argv.front());
        // The installer's copies of the write ends must go before the reading: with them open,
        // read_all would never see the end of the pipe.
        out_w.reset();
        err_w.reset();
        std::string out, err;
        // Each pipe gets its own reader because a child blocks once a pipe is full; reading one
        // output to its end first could leave it stuck on the other.
        std::thread out_reader([&] { out = read_all(out_r.get()); });
        std::thread err_reader([&] { err = read_all(err_r.get()); });
        const DWORD wait = options.timeout ? static_cast<DWORD>(options.timeout->count()) : INFINITE;
        const bool timed_out = ::WaitForSingleObject(child->process.get(), wait) == WAIT_TIMEOUT;
        // TerminateProcess only begins the end, so a second wait follows it before the readers are
        // joined.
        if (timed_out) {
            ::TerminateProcess(child->process.get(), 1);
            ::WaitForSingleObject(child->process.get(), INFINITE);
        }
        // out and err belong to the threads until the joins, so nothing may read them earlier.
        out_reader.join();
        err_reader.join();
        const OutputEncoding enc = options.encoding;
        if (timed_out) throw TimeoutExpired(argv, *options.timeout, decode_output(out, enc), decode_output(err, enc));
        DWORD code = 0;
        if (!::GetExitCodeProcess(child->process.get(), &code)) fail(::GetLastError(), "GetExitCodeProcess");
        // Codes above the int range turn negative: 0xC0000005 gives -1073741819.
        return {static_cast<int>(code), decode_output(out, enc), decode_output(err, enc)};
    }

    ProcessId start_detached(const Argv& argv, const DetachedOptions& options) override {
        refuse_while_testing(argv);
        if (argv.empty()) throw ValueError("a command needs at least the program");
        Handle in = null_device(GENERIC_READ), out = null_device(GENERIC_WRITE);
        // The root of the system drive, as "/" is elsewhere: no folder of the installer stays in use.
        const std::string sys = system_folder();
        // The first three characters are the drive's root: "C:\Windows\system32" gives "C:\".
        const std::filesystem::path root = std::filesystem::path(wide(sys.substr(0, 3)));
        std::optional<Started> child = create(argv, options.env, root, in.get(), out.get(), out.get(),
                                              DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
        // Unlike run, this has no result to carry a 127, so a missing program throws.
        if (!child) fail(ERROR_FILE_NOT_FOUND, argv.front().c_str());
        std::lock_guard<std::mutex> lock(mu_);
        const ProcessId pid = child->pid;
        // The open handle keeps the exit code readable and the process id from being reused, so an
        // id in the map stands for the process started here.
        started_.emplace(pid, std::move(child->process));
        return pid;
    }

    // None stands for an id that is not in the map, for a time-out and for a failed wait. Success
    // removes the entry, so a second call for the same id gives none.
    std::optional<int> wait_detached(ProcessId pid, std::chrono::milliseconds timeout) override {
        HANDLE h = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = started_.find(pid);
            if (it == started_.end()) return std::nullopt;
            // The handle is taken out under the lock but waited on without it, so a long wait does
            // not hold up start_detached or waits for other processes.
            h = it->second.get();
        }
        if (::WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(h, &code);
        std::lock_guard<std::mutex> lock(mu_);
        // Erasing the entry closes the process handle, so the exit code has to be read before.
        started_.erase(pid);
        return static_cast<int>(code);
    }

private:
    // Guards started_, which start_detached and wait_detached may use from different threads.
    std::mutex mu_;
    std::map<ProcessId, Handle> started_;
};

}  // namespace

ExecutePtr system_execute() {
    // One shared object for all callers, so a process started through one pointer can be waited
    // for through another.
    static const ExecutePtr real = std::make_shared<Win32Execute>();
    return real;
}

}  // namespace orvane::platform

#endif  // _WIN32
