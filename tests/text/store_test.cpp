// The catalogue store: loading, precedence, plug-in rules, reloads and their log lines.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "orvane/text/text.hpp"
#include "orvane/text/detail/store.hpp"
#include "support/hostile_plants.hpp"
#include "support/log_capture.hpp"
#include "text_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::LogCapture;
using orvane::text::entries;
using orvane::text::refresh;
using orvane::text::t;
using Level = spdlog::level::level_enum;

// Writes catalogue files under a temporary root, sets off loads through t, entries or refresh, and
// judges the store by the texts returned, the errors thrown and the captured log lines. The first
// of these calls does the loading, so a test writes its files before it. Once a load has
// succeeded, the tests make a later change visible with refresh or set_plugins_dir; after a failed
// load the next lookup is enough.
class TextStoreTest : public orvane::testing::TextRoot {
protected:
    LogCapture log{"orvane.text"};

    // Compares the level for equality, not as a threshold, so a warning never turns up among the
    // info lines. Order of logging is kept, which lets tests compare whole vectors and catch an
    // extra or repeated line.
    std::vector<std::string> lines_at(Level level) {
        std::vector<std::string> out;
        for (auto& r : log.records())
            if (r.level == level) out.push_back(r.text);
        return out;
    }
};

TEST_F(TextStoreTest, NoFilesLoadOnceAsAnEmptyCatalogue) {
    EXPECT_EQ(t("a.b"), "a.b");
    EXPECT_EQ(lines_at(Level::info), (std::vector<std::string>{"text catalog: loaded (0 files, 0 keys)"}));
    // Drops the first load's line, so the checks below prove that an empty catalogue counts as
    // loaded: neither refresh nor another lookup may load it again.
    log.clear();
    EXPECT_TRUE(refresh().empty());
    EXPECT_EQ(t("a.b"), "a.b");
    EXPECT_TRUE(lines_at(Level::info).empty());
    EXPECT_TRUE(lines_at(Level::err).empty());
}

TEST_F(TextStoreTest, LoadsEveryFolderAndCountsFilesAndKeys) {
    write_text(data, "app/app.en.ini", "[app]\ntitle (header) = From data\n");
    write_text(module, "installer/installer.en.ini", "[installer]\nok (button) = OK\nno (button) = No\n");
    EXPECT_EQ(t("app.title"), "From data");
    EXPECT_EQ(t("installer.ok"), "OK");
    // One key from the data root and two from the module folder make 3 keys in 2 files.
    EXPECT_EQ(lines_at(Level::info), (std::vector<std::string>{"text catalog: loaded (2 files, 3 keys)"}));
    auto all = entries();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.at("installer.no").kind, "button");
    // Lines are counted from 1 with the section header included: [installer] is 1, ok is 2, no is
    // 3.
    EXPECT_EQ(all.at("installer.no").line, 3);
    EXPECT_EQ(all.at("installer.no").file, (module / "text" / "installer" / "installer.en.ini").string());
}

// Both files have the same path relative to their text folder, app/app.en.ini, and that is what
// makes one hide the other. The files are not merged key by key, so app.only, present just in the
// module's copy, is a missing key.
TEST_F(TextStoreTest, ADataRootFileHidesTheShippedFileWhole) {
    write_text(data, "app/app.en.ini", "[app]\ntitle (header) = Replaced\n");
    write_text(module, "app/app.en.ini", "[app]\ntitle (header) = Shipped\nonly (label) = Only shipped\n");
    EXPECT_EQ(t("app.title"), "Replaced");
    EXPECT_EQ(t("app.only"), "app.only");
}

TEST_F(TextStoreTest, TwoProgramFilesDefiningOneKeyFailNamingBoth) {
    auto first = write_text(module, "app/a.en.ini", "[app]\ntitle (header) = A\n");
    auto second = write_text(module, "app/b.en.ini", "\n[app]\ntitle (header) = B\n");
    const std::string expected = second.string() + ":3: app.title is already defined in " + first.string();
    for (int attempt = 0; attempt < 2; ++attempt) {  // the store stays unloaded: every lookup retries
        try {
            t("app.title");
            FAIL() << "no error";
        } catch (const orvane::CatalogError& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
    EXPECT_TRUE(lines_at(Level::info).empty());
    // With no load published, removing the clash is enough: the next lookup reads the folder
    // again, without refresh or a moved modification time.
    fs::remove(second);
    EXPECT_EQ(t("app.title"), "A");
}

// One bad line withholds the whole catalogue, from entries as well as from t. Rewriting the file
// needs no touch here, because there is no earlier load whose signature could look unchanged.
TEST_F(TextStoreTest, AMalformedProgramFileFailsEveryLookupUntilFixed) {
    auto file = write_text(module, "app/a.en.ini", "[app]\nbroken line\n");
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_THROW(t("app.x"), orvane::CatalogError);
    EXPECT_THROW(entries(), orvane::CatalogError);
    write(file, "[app]\nx (label) = fixed\n");
    EXPECT_EQ(t("app.x"), "fixed");
    EXPECT_EQ(lines_at(Level::info), (std::vector<std::string>{"text catalog: loaded (1 files, 1 keys)"}));
}

TEST_F(TextStoreTest, ProgramFileFaultsOfBytesAndEncoding) {
    auto file = write_text(module, "app/a.en.ini", "\xef\xbb\xbf[app]\nx (label) = y\n");
    try {
        t("app.x");
        FAIL() << "no error";
    } catch (const orvane::CatalogError& e) {
        EXPECT_EQ(std::string(e.what()),
                  file.string() + ":1: expected '[section]' or 'name (kind) = value', got '\\ufeff[app]'");
    }
    // The byte 0xff cannot occur anywhere in UTF-8, so decoding fails before the line's syntax
    // matters, and the error has its own type.
    write(file, "[app]\nx (label) = \xff\n");
    EXPECT_THROW(t("app.x"), orvane::DecodeError);
    // A file that vanished between listing and reading (here: a dangling link) is an operating-system error.
    fs::remove(file);
    // The link's target is never created. The folder still has an entry with a catalogue name, but
    // reading through it fails.
    fs::create_symlink(root / "gone.en.ini", module / "text" / "app" / "a.en.ini");
    EXPECT_THROW(t("app.x"), std::system_error);
}

TEST_F(TextStoreTest, CarriageReturnFilesReadLikeLineFeedFiles) {
    // Line endings are normalised inside triple-quoted bodies too, so b comes back as x\ny without
    // a stray carriage return, and the line breaks next to the quotes are not part of the value.
    write_text(module, "app/crlf.en.ini", "[app]\r\na (label) = one\r\nb (body) = \"\"\"\r\nx\r\ny\r\n\"\"\"\r\n");
    write_text(module, "app/cr.en.ini", "[cr]\ra (label) = lone\rb (body) = \"\"\"\rp\rq\r\"\"\"\r");
    EXPECT_EQ(t("app.a"), "one");
    EXPECT_EQ(t("app.b"), "x\ny");
    EXPECT_EQ(t("cr.a"), "lone");
    EXPECT_EQ(t("cr.b"), "p\nq");
    // A lone carriage return counts as a line end: [cr] is 1, a is 2, b is 3. A multi-line value
    // is recorded at the line where it opens, not where it closes.
    EXPECT_EQ(entries().at("cr.b").line, 3);
}

// Two kinds of plug-in fault are told apart. A malformed file is dropped whole, while a
// well-formed one loses just the keys it may not define: one the program already has, or one
// outside its own section. Neither throws, so the remaining texts load.
TEST_F(TextStoreTest, PluginFilesAreCheckedAndSkippedNotFatal) {
    write_text(module, "app/a.en.ini", "[weather]\ntitle (header) = Program's\n");
    auto weather = plugin(
        "weather", "[weather]\ntitle (header) = Plug-in's\nunits (label) = Units\n[other]\ntitle (header) = Stolen\n");
    auto broken = plugin("broken", "[broken]\nno kind here\n");
    auto dotted = plugin("my.plugin", "[my]\nkey (label) = Mine\n");
    // Plug-in folders are not read until this is called, as
    // SetPluginsDirForcesAFreshLoadLoggedAsLoaded shows. With no folder passed on, the fixture's
    // callback lists the subfolders of plugins.
    orvane::text::set_plugins_dir(orvane::text::DEFAULT_PLUGINS);

    EXPECT_EQ(t("weather.title"), "Program's");
    EXPECT_EQ(t("weather.units"), "Units");
    EXPECT_EQ(t("other.title"), "other.title");
    // The id my.plugin contains a dot, yet its keys under [my] are accepted as its own.
    EXPECT_EQ(t("my.key"), "Mine");
    const std::string wfile = (weather / "text" / "weather.en.ini").string();
    const std::string bfile = (broken / "text" / "broken.en.ini").string();
    EXPECT_EQ(lines_at(Level::err),
              (std::vector<std::string>{
                  "text catalog: skipping plugin file " + bfile + ": " + bfile +
                      ":2: expected '[section]' or 'name (kind) = value', got 'no kind here'",
                  "text catalog: " + wfile + ":2: weather.title is not this plugin's own key, ignored",
                  "text catalog: " + wfile + ":5: other.title is not this plugin's own key, ignored",
              }));
    // The skipped file still counts among the files.
    EXPECT_EQ(lines_at(Level::info), (std::vector<std::string>{"text catalog: loaded (4 files, 3 keys)"}));
    EXPECT_EQ(entries().count("my.key"), 1u);
    (void)dotted;
}

// What someone who can write a text folder may put at a catalogue file's name, and why it is no file.
struct Plant {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything. The parent
    // folder has to exist and the path has to be free before the call.
    void (*plant)(const fs::path&);
    // The end of the expected message, placed after the file's path and a colon.
    const char* why;
};
constexpr const char* NOT_REGULAR = "it is not a regular file (a pipe, a device or a socket)";
// The first four entries are not regular files even when links are followed; the last one is, and
// is refused for its size alone. The plug-in test relies on this split to work out which entry
// gets logged.
const Plant PLANTS[] = {
    {"FIFO", orvane::testing::plant_fifo, NOT_REGULAR},      // opening it for reading would wait for a writer
    {"socket", orvane::testing::plant_socket, NOT_REGULAR},  // cannot be opened at all: ENXIO
    {"link to /dev/zero", orvane::testing::plant_dev_zero_link, NOT_REGULAR},  // endless
    {"link to /dev/tty", [](const fs::path& at) { fs::create_symlink("/dev/tty", at); }, NOT_REGULAR},
    {"one byte over the bound",
     [](const fs::path& at) { orvane::testing::plant_sparse_file(at, orvane::text::detail::CATALOG_FILE_LIMIT + 1); },
     "it is larger than 4 MiB"},
};

// A program file that cannot be read fails the load with a message of ours naming it, whatever the
// reason; nothing is passed over and no key comes back as itself.
TEST_F(TextStoreTest, AProgramFileThatIsNoFileFailsTheLoadNamingIt) {
    int n = 0;
    for (const Plant& p : PLANTS) {
        SCOPED_TRACE(p.name);
        // A fresh folder for each entry, case0, case1 and so on, keeps an earlier plant from
        // causing the failure checked here.
        const fs::path folder = root / ("case" + std::to_string(n++)) / "text";
        // A valid neighbour that defines app.title. If the planted file were passed over, the
        // lookup would return Title and reach the "loaded" failure below.
        write(folder / "app" / "a.en.ini", "[app]\ntitle (header) = Title\n");
        configure([&] {
            auto s = sources();
            s.module_text_dir = folder;
            return s;
        }());
        const fs::path file = folder / "app" / "b.en.ini";
        p.plant(file);
        // The second attempt shows that a failed load is not remembered as an empty catalogue: the
        // same error is thrown again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                t("app.title");
                // Unlike FAIL, this does not return from the test, so the other entries are still
                // tried.
                ADD_FAILURE() << "loaded";
            } catch (const std::system_error& e) {
                // The whole text is compared, so the message must end with our reason. The usual
                // what() of a std::system_error would have the system's own description appended.
                EXPECT_EQ(std::string(e.what()), "cannot read the catalogue file " + file.string() + ": " + p.why);
            }
        }
        // A failed first load is reported to the caller by the exception and leaves no line in the
        // log.
        EXPECT_TRUE(lines_at(Level::err).empty());
        EXPECT_TRUE(lines_at(Level::info).empty());
    }
}

TEST_F(TextStoreTest, AProgramFileOfExactlyTheBoundLoads) {
    // The padding sits in a comment line, so it adds bytes but no key. The head is 31 bytes, the
    // filler is the limit minus 32 and the final newline is 1, which adds up to the limit exactly.
    // Together with the entry one byte larger, this pins both sides of the bound.
    const std::string head = "[app]\ntitle (header) = Title\n# ";
    write_text(module, "app/a.en.ini",
               head + std::string(orvane::text::detail::CATALOG_FILE_LIMIT - head.size() - 1, 'x') + "\n");
    EXPECT_EQ(t("app.title"), "Title");
}

// The same in plug-in folders: skipped, the other texts load. Only a regular file is a plug-in's
// catalogue file, so the pipe, the socket and the devices are never opened; the file over the bound is
// logged once, and a refresh with nothing changed but the times of what passes through a pipe neither
// reloads nor logs again.
TEST_F(TextStoreTest, APluginFileThatIsNoFileIsSkippedAndLoggedOnce) {
    write_text(module, "app/a.en.ini", "[app]\ntitle (header) = Title\n");
    plugin("good", "[good]\nx (label) = Good\n");
    std::vector<std::string> expected;
    std::vector<fs::path> planted;
    int n = 0;
    for (const Plant& p : PLANTS) {
        const std::string id = "p" + std::to_string(n++);
        const fs::path dir = plugins / id;
        // The marker file makes the fixture's callback list this folder; without it the planted
        // file would never be looked for and the test would prove nothing.
        write(dir / "plugin.toml", "");
        fs::create_directories(dir / "text");
        const fs::path file = dir / "text" / (id + ".en.ini");
        p.plant(file);
        planted.push_back(file);
        // The check follows links, so a link to a device counts as the device. Of the plants just
        // the oversized file passes, and it alone gets an expected log line.
        if (fs::is_regular_file(file))
            expected.push_back("text catalog: skipping plugin file " + file.string() +
                               ": cannot read the catalogue file " + file.string() + ": " + p.why);
    }
    ASSERT_EQ(expected.size(), 1u);
    orvane::text::set_plugins_dir(orvane::text::DEFAULT_PLUGINS);
    EXPECT_EQ(t("app.title"), "Title");
    EXPECT_EQ(t("good.x"), "Good");
    EXPECT_EQ(lines_at(Level::err), expected);
    // The files are a.en.ini, the good plug-in's and the oversized one, which counts although it
    // was skipped; the keys are app.title and good.x.
    EXPECT_EQ(lines_at(Level::info), (std::vector<std::string>{"text catalog: loaded (3 files, 2 keys)"}));
    const timespec later[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    // Access and modification times are both set to a fixed moment far in the past. Links are not
    // followed, so the times change on the link itself and not on the device it points to.
    for (const fs::path& f : planted)
        if (!fs::is_regular_file(f)) (void)::utimensat(AT_FDCWD, f.c_str(), later, AT_SYMLINK_NOFOLLOW);
    refresh();
    EXPECT_EQ(t("good.x"), "Good");
    EXPECT_EQ(lines_at(Level::err), expected);
    EXPECT_TRUE(lines_at(Level::warn).empty());
}

// After a good load, a program file turned into a pipe fails the reload: the old texts stay, and the
// failure is logged once, also when what passes through the pipe moves its times.
TEST_F(TextStoreTest, AProgramFileTurnedIntoAPipeFailsTheReloadLoggedOnce) {
    const fs::path file = write_text(module, "app/a.en.ini", "[app]\ntitle (header) = Title\n");
    EXPECT_EQ(t("app.title"), "Title");
    // The old file has to go first, since a FIFO cannot be created at a path that exists.
    fs::remove(file);
    orvane::testing::plant_fifo(file);
    refresh();
    const timespec later[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    // Asserted because the second refresh proves something only if the pipe's times really moved
    // between the two.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    refresh();
    EXPECT_EQ(t("app.title"), "Title");
    EXPECT_EQ(lines_at(Level::err),
              (std::vector<std::string>{"text catalog: reload failed, keeping the previous text and retrying: "
                                        "cannot read the catalogue file " +
                                        file.string() + ": " + NOT_REGULAR}));
}

TEST_F(TextStoreTest, AProgramFileInAPluginSurfaceFolderIsTreatedAsAPluginFile) {
    write_text(module, "text/x.en.ini", "[x]\na (label) = A\nbad line\n");
    EXPECT_EQ(t("x.a"), "x.a");
    // Asserted, not just expected, because the next line indexes the first element.
    ASSERT_EQ(lines_at(Level::err).size(), 1u);
    EXPECT_EQ(lines_at(Level::err)[0].rfind("text catalog: skipping plugin file ", 0), 0u);
}

TEST_F(TextStoreTest, ReloadAfterAChangeLogsAWarningAndServesTheNewTexts) {
    auto file = write_text(module, "app/a.en.ini", "[app]\nx (label) = old\n");
    EXPECT_EQ(t("app.x"), "old");
    // With nothing changed, refresh returns the signature of the current load: one entry per file,
    // with its path and size among the fields.
    auto sig = refresh();
    ASSERT_EQ(sig.size(), 1u);
    EXPECT_EQ(sig[0].path, file.string());
    EXPECT_EQ(sig[0].size, static_cast<std::int64_t>(fs::file_size(file)));
    EXPECT_TRUE(lines_at(Level::warn).empty());

    write(file, "[app]\nx (label) = new\n");
    // "old" and "new" have the same length, so the size cannot give the change away and the
    // modification time must. The fixture moves it further with each call, first by 1 second, then
    // by 2, so successive states differ even within one clock tick.
    touch(file);
    auto next = refresh();
    EXPECT_NE(next, sig);
    EXPECT_EQ(t("app.x"), "new");
    EXPECT_EQ(lines_at(Level::warn),
              (std::vector<std::string>{"text catalog: reloaded after a file change (1 files, 1 keys)"}));
    // Touching alone (same contents) is a change too.
    touch(file);
    refresh();
    EXPECT_EQ(lines_at(Level::warn).size(), 2u);
}

TEST_F(TextStoreTest, ABrokenReloadKeepsTheOldTextsAndIsLoggedOncePerState) {
    auto file = write_text(module, "app/a.en.ini", "[app]\nx (label) = good\n");
    EXPECT_EQ(t("app.x"), "good");
    auto good = refresh();

    write(file, "[app]\nbroken\n");
    touch(file);
    // A failed reload returns the signature of the load still being served, not that of the broken
    // files. The second call meets the same broken state and must stay silent.
    EXPECT_EQ(refresh(), good);
    EXPECT_EQ(refresh(), good);
    EXPECT_EQ(t("app.x"), "good");
    const std::string failure =
        "text catalog: reload failed, keeping the previous text and retrying: " + file.string() +
        ":2: expected '[section]' or 'name (kind) = value', got 'broken'";
    EXPECT_EQ(lines_at(Level::err), (std::vector<std::string>{failure}));

    write(file, "[app]\nstill broken\n");  // another failing state: reported again
    touch(file);
    refresh();
    refresh();
    EXPECT_EQ(lines_at(Level::err).size(), 2u);

    write(file, "[app]\nx (label) = fixed\n");
    touch(file);
    refresh();
    EXPECT_EQ(t("app.x"), "fixed");
    EXPECT_EQ(lines_at(Level::warn).back(), "text catalog: reloaded after a file change (1 files, 1 keys)");

    // After a success the same broken state is a new failure again.
    write(file, "[app]\nbroken\n");
    touch(file);
    refresh();
    EXPECT_EQ(lines_at(Level::err).size(), 3u);
}

TEST_F(TextStoreTest, RefreshBeforeAnyLoadLogsAFailureAndReturnsTheEmptySignature) {
    write_text(module, "app/a.en.ini", "bad\n");
    // With no earlier load to keep, refresh logs the failure and returns an empty signature
    // instead of throwing. A lookup has no text to fall back on, so it throws.
    EXPECT_TRUE(refresh().empty());
    EXPECT_EQ(lines_at(Level::err).size(), 1u);
    EXPECT_THROW(t("x"), orvane::CatalogError);
}

TEST_F(TextStoreTest, AListingFailureInRefreshIsStillReportedOnce) {
    write_text(module, "app/a.en.ini", "[app]\nx (label) = X\n");
    EXPECT_EQ(t("app.x"), "X");
    // A plug-in whose catalogue file name is too long to examine makes every listing fail.
    const fs::path long_named = plugins / std::string(250, 'p');
    fs::create_directories(long_named / "text");
    auto s = sources();
    // Replaces the fixture's callback, which would leave this folder out for want of a
    // plugin.toml.
    s.installed_plugin_dirs = [long_named](const std::optional<fs::path>&) {
        return std::vector<fs::path>{long_named};
    };
    configure(s);
    orvane::text::set_plugins_dir(orvane::text::DEFAULT_PLUGINS);
    // The earlier load is no longer served after the new settings, hence the empty signature. A
    // failed listing yields no file state to compare, yet the second refresh must still recognise
    // the failure as reported.
    EXPECT_TRUE(refresh().empty());
    EXPECT_TRUE(refresh().empty());
    EXPECT_EQ(lines_at(Level::err).size(), 1u);
    EXPECT_THROW(t("app.x"), std::system_error);
}

TEST_F(TextStoreTest, SetPluginsDirForcesAFreshLoadLoggedAsLoaded) {
    write_text(module, "app/a.en.ini", "[app]\nx (label) = X\n");
    plugin("weather", "[weather]\nt (label) = Sunny\n");
    EXPECT_EQ(t("weather.t"), "weather.t");
    orvane::text::set_plugins_dir(orvane::text::PluginsSetting{plugins});
    EXPECT_EQ(t("weather.t"), "Sunny");
    // Setting the same folder still discards the load, which is why a third "loaded" line is
    // expected although no file changed.
    orvane::text::set_plugins_dir(orvane::text::PluginsSetting{plugins});  // the same folder again
    EXPECT_EQ(t("app.x"), "X");
    EXPECT_EQ(lines_at(Level::info), (std::vector<std::string>{"text catalog: loaded (1 files, 1 keys)",
                                                               "text catalog: loaded (2 files, 2 keys)",
                                                               "text catalog: loaded (2 files, 2 keys)"}));
    // A load after the reset is a first load, never "reloaded after a file change".
    EXPECT_EQ(lines_at(Level::warn), (std::vector<std::string>{"text catalog: missing key weather.t"}));
}

TEST_F(TextStoreTest, EntriesAreACopyThatFollowsReloads) {
    auto file = write_text(module, "app/a.en.ini", "[app]\n# the note\nx (label) = one\n");
    auto copy = entries();
    // The comment line directly above a key becomes its note, without the leading mark.
    EXPECT_EQ(copy.at("app.x").note, "the note");
    copy.erase("app.x");
    EXPECT_EQ(entries().count("app.x"), 1u);
    write(file, "[app]\ny (label) = two\n");
    touch(file);
    refresh();
    // A reload replaces the catalogue instead of merging into it, so a key that left the file
    // disappears.
    EXPECT_EQ(entries().count("app.x"), 0u);
    EXPECT_EQ(entries().at("app.y").value, "two");
}

TEST_F(TextStoreTest, ManyThreadsMakingTheFirstLookupGiveOneLoadLine) {
    for (int i = 0; i < 20; ++i)
        write_text(module, "app/f" + std::to_string(i) + ".en.ini",
                   "[f" + std::to_string(i) + "]\nx (label) = text " + std::to_string(i) + "\n");
    // Holds the threads back until all 16 exist, so their first lookups compete for the initial
    // load instead of finding it done by the first thread.
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // With i from 0 to 15 the lookups reach f0 to f15; the load line must still count all
            // 20 files.
            const int n = i % 20;
            if (t("f" + std::to_string(n) + ".x") != "text " + std::to_string(n)) ++wrong;
            if (t("missing.key") != "missing.key") ++wrong;
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(lines_at(Level::info), (std::vector<std::string>{"text catalog: loaded (20 files, 20 keys)"}));
    // Sixteen threads miss the same key, but the report is made once per load.
    EXPECT_EQ(lines_at(Level::warn), (std::vector<std::string>{"text catalog: missing key missing.key"}));
}

TEST_F(TextStoreTest, LookupsDuringReloadsSeeOneWholeLoad) {
    auto file = write_text(module, "app/a.en.ini", "[app]\na (label) = 0\nb (label) = 0\n");
    // Loads before the reader starts, so the thread can only meet reloads and never a first load
    // of a half-written file.
    EXPECT_EQ(t("app.a"), "0");
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!stop.load()) {
            auto all = entries();
            // Both values carry the same number in every version of the file, so a difference
            // means two loads were mixed. The size is tested first because the second entry is
            // dereferenced after it.
            if (all.size() != 2 || all.begin()->second.value != std::next(all.begin())->second.value) ++mixed;
            (void)t("app.a");
        }
    });
    for (int i = 1; i <= 30; ++i) {
        write(file, "[app]\na (label) = " + std::to_string(i) + "\nb (label) = " + std::to_string(i) + "\n");
        touch(file);
        // Write and refresh run one after the other on this thread, so each reload reads a
        // finished file.
        refresh();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(t("app.b"), "30");
}

}  // namespace
