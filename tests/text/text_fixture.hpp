#pragma once
// A temporary catalogue: three text folders and a plug-in folder under one temporary root, wired into
// the text module for the life of the fixture.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/text/sources.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace orvane::testing {

namespace fs = std::filesystem;

class TextRoot : public TempDirTest {
protected:
    // Texts are looked up leniently unless a test says otherwise.
    const ScopedEnv lenient_{"ORVANE_TEXT_STRICT", std::nullopt};

    void SetUp() override {
        TempDirTest::SetUp();
        if (HasFatalFailure()) return;
        data = root / "data";
        module = root / "module";
        package = root / "package";
        plugins = root / "plugins";
        configure(sources());
    }

    void TearDown() override {
        orvane::text::configure_text_sources({});
        TempDirTest::TearDown();
    }

    // The sources of this root: the data root is `data`, plug-ins are the subfolders of `plugins`.
    orvane::text::TextSources sources() {
        orvane::text::TextSources s;
        s.data_root = [this] { return data; };
        s.module_text_dir = module / "text";
        s.package_text_dir = package / "text";
        s.installed_plugin_dirs = [this](const std::optional<fs::path>& dir) {
            std::vector<fs::path> out;
            fs::path where = dir ? *dir : plugins;
            std::error_code ec;
            if (!fs::is_directory(where, ec)) return out;
            for (auto& e : fs::directory_iterator(where))
                if (fs::is_regular_file(e.path() / "plugin.toml")) out.push_back(e.path());
            std::sort(out.begin(), out.end());
            return out;
        };
        return s;
    }

    void configure(orvane::text::TextSources s) { orvane::text::configure_text_sources(std::move(s)); }

    // Writes a file (creating its folders) and returns its path.
    fs::path write(const fs::path& path, const std::string& content) {
        write_file(path, content);
        return path;
    }

    // A file in one of the text folders: write_text(data, "app/a.en.ini", ...).
    fs::path write_text(const fs::path& folder, const std::string& rel, const std::string& content) {
        return write(folder / "text" / rel, content);
    }

    // A plug-in folder with its marker and, when given, its catalogue file.
    fs::path plugin(const std::string& id, const std::string& catalog, const std::string& file_name = "") {
        fs::path dir = plugins / id;
        write(dir / "plugin.toml", "");
        write(dir / "text" / (file_name.empty() ? id + ".en.ini" : file_name), catalog);
        return dir;
    }

    // Moves a file's modification time forward, so a reload sees it changed even within one tick.
    void touch(const fs::path& path) {
        auto t = fs::last_write_time(path);
        fs::last_write_time(path, t + std::chrono::seconds(++bumps_));
    }

    fs::path data, module, package, plugins;

private:
    int bumps_ = 0;
};

}  // namespace orvane::testing
