// The Win32 form of the file calls. Built only for Windows (MinGW-w64 here, tested under Wine).
#if defined(_WIN32)

#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <system_error>

#include "orvane/platform/files.hpp"
#include "orvane/platform/win32/wide.hpp"

namespace orvane::platform {

namespace detail {
std::string random_part();
}

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), path.string());
}

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The SID of the account this process runs as, in string form.
std::string current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        win32::fail(::GetLastError(), "OpenProcessToken");
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(token);
        win32::fail(err, "GetTokenInformation");
    }
    ::CloseHandle(token);
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
        win32::fail(::GetLastError(), "ConvertSidToStringSidW");
    std::string out = win32::utf8(text, std::wcslen(text));
    ::LocalFree(text);
    return out;
}

}  // namespace

NewFile create_new_file(const fs::path& path) {
    // CREATE_NEW fails on anything at the name; with FILE_FLAG_OPEN_REPARSE_POINT a link there is never
    // followed either.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(path);
    return NewFile(reinterpret_cast<std::intptr_t>(h), path);
}

void NewFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD done = 0;
        if (!::WriteFile(handle_of(handle_), bytes.data(), want, &done, nullptr)) fail(path_);
        bytes.remove_prefix(done);
    }
}

void NewFile::flush() {
    if (!::FlushFileBuffers(handle_of(handle_))) fail(path_);
}

void NewFile::close() {
    if (!is_open()) return;
    const BOOL ok = ::CloseHandle(handle_of(handle_));
    handle_ = -1;
    if (!ok) fail(path_);
}

namespace {

bool not_found(DWORD err) {
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME;
}

// Whether the entry open at `h` is a reparse point (a link, a junction) or a folder, asked of the handle.
bool handle_says(HANDLE h, DWORD attribute) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
    return (tag.FileAttributes & attribute) != 0;
}

// The attributes of the name itself. A reparse point is reported as such and not followed.
DWORD attributes_of(const fs::path& p) { return ::GetFileAttributesW(p.c_str()); }

// Removes one entry as itself: a link or junction as the link, a file as the file, an empty folder.
bool remove_itself(const fs::path& p, DWORD attrs) {
    // A link's attributes are left alone: the call could reach what it leads to.
    if ((attrs & FILE_ATTRIBUTE_READONLY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        ::SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return ::RemoveDirectoryW(p.c_str()) != 0;
    return ::DeleteFileW(p.c_str()) != 0;
}

bool remove_folder(const fs::path& dir, DWORD attrs);

bool remove_below(const fs::path& dir) {
    WIN32_FIND_DATAW found{};
    const HANDLE h =
        ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    bool ok = true;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const fs::path p = dir / name;
        const DWORD attrs = found.dwFileAttributes;
        if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
            ok = remove_folder(p, attrs) && ok;
        else
            ok = remove_itself(p, attrs) && ok;
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    return ok;
}

// A folder that the listing showed as a real folder. It is held open without delete sharing while its
// entries go, so it cannot be swapped for a junction under the walk; the handle is asked again too.
bool remove_folder(const fs::path& dir, DWORD attrs) {
    const HANDLE h = ::CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return not_found(::GetLastError());
    if (handle_says(h, FILE_ATTRIBUTE_REPARSE_POINT) || !handle_says(h, FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(h);
        return remove_itself(dir, attributes_of(dir));
    }
    const bool emptied = remove_below(dir);
    ::CloseHandle(h);
    return remove_itself(dir, attrs) && emptied;
}

}  // namespace

NewFile rewrite_file(const fs::path& path) {
    // A link or folder already seen at the name is refused before anything is opened.
    const DWORD before = attributes_of(path);
    if (before != INVALID_FILE_ATTRIBUTES && (before & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        throw std::system_error(ERROR_CANT_ACCESS_FILE, std::system_category(), path.string());
    // With FILE_FLAG_OPEN_REPARSE_POINT a link that appears at the name is opened as itself, and refused.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(path);
    NewFile file(reinterpret_cast<std::intptr_t>(h), path);
    if (handle_says(h, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        throw std::system_error(ERROR_CANT_ACCESS_FILE, std::system_category(), path.string());
    if (!::SetEndOfFile(h)) fail(path);
    return file;
}

EntryKind entry_kind(const fs::path& path) {
    const DWORD attrs = attributes_of(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        if (not_found(err)) return EntryKind::missing;
        throw std::system_error(static_cast<int>(err), std::system_category(), path.string());
    }
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
    return (attrs & FILE_ATTRIBUTE_DEVICE) ? EntryKind::other : EntryKind::file;
}

bool remove_tree(const fs::path& path) noexcept {
    try {
        const DWORD attrs = attributes_of(path);
        if (attrs == INVALID_FILE_ATTRIBUTES) return not_found(::GetLastError());
        if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
            return remove_folder(path, attrs);
        return remove_itself(path, attrs);
    } catch (...) {
        return false;
    }
}

std::uint64_t volume_id(const fs::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(path);
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) throw std::system_error(static_cast<int>(err), std::system_category(), path.string());
    return info.dwVolumeSerialNumber;
}

std::optional<fs::path> resolve_existing(const fs::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    }
    ::CloseHandle(h);
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    // The system's long-path prefix goes: "\\?\C:\x" is "C:\x", "\\?\UNC\host\share" is "\\host\share".
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) return fs::path(L"\\\\" + buf.substr(8));
    if (buf.rfind(L"\\\\?\\", 0) == 0) return fs::path(buf.substr(4));
    return fs::path(buf);
}

void rename_over(const fs::path& from, const fs::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) fail(to);
}

std::optional<std::string> read_file_no_follow(const fs::path& path, std::size_t limit) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::string> out;
    BY_HANDLE_FILE_INFORMATION info{};
    // A link opened as itself, or a folder, is no file to read.
    if (::GetFileInformationByHandle(h, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
        ::GetFileType(h) == FILE_TYPE_DISK) {
        std::string bytes;
        char buf[65536];
        bool ok = true;
        for (;;) {
            DWORD want = sizeof buf;
            if (limit) {
                if (bytes.size() >= limit) break;
                want = static_cast<DWORD>(std::min<std::size_t>(want, limit - bytes.size()));
            }
            DWORD got = 0;
            if (!::ReadFile(h, buf, want, &got, nullptr)) {
                ok = false;
                break;
            }
            if (got == 0) break;
            bytes.append(buf, got);
        }
        if (ok) out = std::move(bytes);
    }
    ::CloseHandle(h);
    return out;
}

fs::path make_private_temp_dir(std::string_view prefix, const fs::path& parent) {
    fs::path base = parent;
    if (base.empty()) {
        wchar_t buf[MAX_PATH + 1];
        const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
        if (n == 0 || n > MAX_PATH) win32::fail(::GetLastError(), "GetTempPathW");
        base = fs::path(std::wstring(buf, n));
    }
    // Protected: no inherited entries; this account, the system and the administrators alone, for the folder
    // and everything made in it.
    const std::wstring sddl =
        L"D:P(A;OICI;FA;;;" + win32::wide(current_user_sid()) + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        win32::fail(::GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptorW");
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    for (int attempt = 0;; ++attempt) {
        const fs::path dir = base / win32::wide(std::string(prefix) + detail::random_part());
        if (::CreateDirectoryW(dir.c_str(), &sa)) {
            ::LocalFree(sd);
            return dir;
        }
        const DWORD err = ::GetLastError();
        if (err != ERROR_ALREADY_EXISTS || attempt > 16) {
            ::LocalFree(sd);
            throw std::system_error(static_cast<int>(err), std::system_category(), dir.string());
        }
    }
}

}  // namespace orvane::platform

#endif  // _WIN32
