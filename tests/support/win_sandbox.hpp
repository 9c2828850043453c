#pragma once
// A temporary folder that stands for the file systems of a Windows machine: "C:\Program Files\Orvane" lives
// at <root>/C/Program Files/Orvane, "\\server\share\x" at <root>/UNC/server/share/x. Names are matched
// ignoring case against what already exists, as Windows does, so "c:\programdata" and "C:\ProgramData" are
// one folder. Removed with everything in it when the sandbox goes.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/platform/win_path.hpp"
#include "support/temp_dir.hpp"

namespace orvane::testing {

class WinSandbox {
public:
    WinSandbox() : dir_("orvane-winfs") {}
    WinSandbox(const WinSandbox&) = delete;
    WinSandbox& operator=(const WinSandbox&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }

    // The local path of an absolute Windows path; a relative one is a test error (std::invalid_argument).
    std::filesystem::path local(const std::string& windows_path) const {
        const platform::WinPath p(windows_path);
        if (!p.is_absolute()) throw std::invalid_argument("not an absolute Windows path: " + windows_path);
        std::filesystem::path out = root();
        if (p.is_unc()) {
            out /= "UNC";
            const platform::WinPath share(p.drive().substr(2));
            for (const auto& part : share.parts()) out = child(out, part);
        } else {
            out /= std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p.drive()[0]))));
        }
        for (const auto& part : p.parts()) {
            if (part == "..") throw std::invalid_argument("'..' in a sandboxed path: " + windows_path);
            out = child(out, part);
        }
        return out;
    }
    // The Windows path of a local path inside the sandbox.
    std::string windows(const std::filesystem::path& local_path) const {
        const auto rel = std::filesystem::relative(local_path, root());
        auto it = rel.begin();
        if (it == rel.end() || it->string() == "..") throw std::invalid_argument("outside the sandbox");
        std::string out;
        if (it->string() == "UNC") {
            out = "\\";
            ++it;
        } else {
            out = it->string() + ":";
            ++it;
            if (it == rel.end()) return out + "\\";
        }
        for (; it != rel.end(); ++it) out += "\\" + it->string();
        return out;
    }

    // ---- files by their Windows paths ----
    void mkdirs(const std::string& windows_path) const { std::filesystem::create_directories(local(windows_path)); }
    void write(const std::string& windows_path, const std::string& data) const {
        write_file(local(windows_path), data);
    }
    std::string read(const std::string& windows_path) const { return read_file(local(windows_path)); }
    bool exists(const std::string& windows_path) const { return std::filesystem::exists(local(windows_path)); }
    bool is_dir(const std::string& windows_path) const { return std::filesystem::is_directory(local(windows_path)); }
    // Every file and folder in the sandbox as a Windows path (folders end in "\"), sorted.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
            if (e.path().parent_path() == root()) continue;  // the drive folders themselves
            if (e.path().parent_path() == root() / "UNC") continue;
            out.push_back(windows(e.path()) + (e.is_directory() ? "\\" : ""));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    // `name` below `dir`, spelled as an existing entry when one matches ignoring case.
    static std::filesystem::path child(const std::filesystem::path& dir, const std::string& name) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            const std::string existing = e.path().filename().string();
            if (platform::win_names_equal(existing, name)) return e.path();
        }
        return dir / name;
    }

    TempDir dir_;
};

}  // namespace orvane::testing
