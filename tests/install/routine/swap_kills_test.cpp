// A run killed anywhere inside a swap of the program tree or the undo that puts it back, over the trees
// installs of this and earlier versions leave: the next run, whether it fails or succeeds and is then
// undone, puts back the very tree that ran, and says it did only when it did.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/text/text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine {
namespace {
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;
namespace fs = std::filesystem;

// Everything below a folder: relative path -> content, "/" for a folder.
using Tree = std::map<std::string, std::string>;

Tree listing(const fs::path& root) {
    Tree out;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] = e.is_directory() ? "/" : read_file(e.path());
    return out;
}

void make(const fs::path& root, const Tree& tree) {
    fs::create_directories(root);
    for (const auto& [path, content] : tree) {
        if (content == "/")
            fs::create_directories(root / path);
        else
            write_file(root / path, content);
    }
}

// The part of a listing below one of its top entries.
Tree subtree(const Tree& all, const std::string& top) {
    Tree out;
    for (const auto& [path, content] : all)
        if (path.rfind(top + "/", 0) == 0) out[path.substr(top.size() + 1)] = content;
    return out;
}

const std::string complete(COMPLETE_MARKER), record(MOVED_ASIDE_MARKER);

const std::string launcher = payload_exe("").string();

// The program tree of an install: an earlier version's carries no marker at all.
Tree program(const std::string& which, bool finished) {
    Tree t{{"which", which}, {launcher, which + " core"}, {"lib", "/"}, {"lib/core.so", which + " code"}};
    if (finished) t[complete] = "";
    return t;
}

struct Start {
    const char* name;
    Tree opt;                    // the folder that holds app, as the run finds it
    bool ran;                    // a program ran (else nothing ran yet)
    const char* ran_in = "app";  // the tree that ran
};

// The removal of a tree cut short: its top entries go one by one, in name order or against it, so that a
// marker goes first in one and last in the other; `seen` takes each state on the way.
std::function<bool(const fs::path&)> removal(bool backwards, const std::function<void()>& seen) {
    return [backwards, seen](const fs::path& p) {
        std::vector<fs::path> entries;
        for (const auto& e : fs::directory_iterator(p)) entries.push_back(e.path());
        std::sort(entries.begin(), entries.end());
        if (backwards) std::reverse(entries.begin(), entries.end());
        for (const auto& e : entries) {
            fs::remove_all(e);
            seen();
        }
        fs::remove(p);
        return true;
    };
}

// Each state a run of the kind `kind` leaves when killed after any one change on disk.
std::vector<Tree> killed_states(const Start& start, const std::string& kind) {
    std::vector<Tree> states;
    for (bool backwards : {false, true}) {
        TempDir tmp;
        const fs::path opt = tmp / "opt", app = opt / "app";
        make(opt, start.opt);
        write_file(tmp / "src" / "which", "new");
        write_file(tmp / "src" / launcher, "new core");
        auto seen = [&] { states.push_back(listing(opt)); };
        TreeDeps deps{[&](const std::string&) { seen(); }, removal(backwards, seen)};
        // A copy that writes part of the tree, then the rest (or fails there).
        auto copy = [&](bool fails) {
            return [&, fails](const fs::path&, const fs::path& d) {
                write_file(d / "which", "new");
                seen();
                if (fails) throw std::runtime_error("copy broke");
                write_file(d / "lib" / "core.so", "new code");
                write_file(d / launcher, "new core");
            };
        };
        if (kind == "copy succeeds") {
            swap_dir(tmp / "src", app, copy(false), true, deps);
        } else if (kind == "copy fails") {
            EXPECT_THROW(swap_dir(tmp / "src", app, copy(true), true, deps), std::runtime_error);
        } else {  // a finished swap, then the undo of a later step's failure
            const bool had_app = fs::exists(app);
            swap_dir(tmp / "src", app, copy(false), true);
            rollback::restore_app(app, had_app, deps);
        }
    }
    return states;
}

TEST(SwapKills, TheNextRunKeepsTheProgramThatRan) {
    const Tree ran = program("ran", false), ran_finished = program("ran", true);
    auto with = [](std::initializer_list<std::pair<std::string, Tree>> parts) {
        Tree opt;
        for (const auto& [top, tree] : parts) {
            opt[top] = "/";
            for (const auto& [path, content] : tree) opt[top + "/" + path] = content;
        }
        return opt;
    };
    Tree recorded_stale = program("stale", true);
    recorded_stale[record] = "";
    // What a run of the version before this one left when stopped after its copying marker went up and
    // before the tree that ran was moved aside (its record written into it, or not yet).
    Tree ran_recorded = ran;
    ran_recorded[record] = "";
    auto stopped_early = [&](Tree opt) {
        opt["app.copying"] = "";
        return opt;
    };
    const Start starts[] = {
        {"an earlier version's app", with({{"app", ran}}), true},
        {"an earlier version's app and its leftover", with({{"app", ran}, {"app.old", program("leftover", false)}}),
         true},
        {"an earlier version's app, a leftover and an older one",
         with({{"app", ran}, {"app.old", program("leftover", false)}, {"app.old.old", program("older", false)}}), true},
        {"this version's app", with({{"app", ran_finished}}), true},
        {"this version's app and a stale aside", with({{"app", ran_finished}, {"app.old", recorded_stale}}), true},
        {"nothing installed", {}, false},
        {"an earlier app, its leftover and the copying marker of a run stopped early",
         stopped_early(with({{"app", ran}, {"app.old", program("leftover", false)}})), true},
        {"the same with the record in app",
         stopped_early(with({{"app", ran_recorded}, {"app.old", program("leftover", false)}})), true},
        {"the same with part of an older aside left",
         stopped_early(
             with({{"app", ran}, {"app.old", program("leftover", false)}, {"app.old.old", {{"which", "older"}}}})),
         true},
        // An earlier version's upgrade killed in its copy: the tree without the core program never ran.
        {"an earlier version's copy cut short beside the whole tree",
         with({{"app", {{"runtime", "/"}, {"runtime/lib", "/"}}}, {"app.old", ran}}), true, "app.old"},
    };
    const std::string incomplete_note = "the program in {app} is not complete";
    std::size_t states_tried = 0;
    for (const auto& start : starts) {
        for (const std::string kind : {"copy succeeds", "copy fails", "undone"}) {
            std::set<Tree> done;
            for (const Tree& state : killed_states(start, kind)) {
                if (!done.insert(state).second) continue;
                // A finished copy counts as the program from then on; before that the tree that ran does.
                Tree expect;
                const bool finished_copy = state.count("app/" + complete) != 0;
                if (finished_copy) {
                    expect = subtree(state, "app");
                    expect.erase(record);
                } else if (start.ran) {
                    expect = subtree(start.opt, start.ran_in);
                    expect.erase(record);
                }
                const bool leftover_kept =
                    start.opt.count("app.old/which") && !finished_copy && start.opt.at("app.old/which") == "leftover";
                // Two whole trees of an earlier version, nothing telling which ran: both stay, and the note
                // says so rather than "put back".
                auto unmarked_program = [&state](const std::string& top) {
                    return state.count(top + "/" + launcher) && !state.count(top + "/" + complete) &&
                           !state.count(top + "/" + record);
                };
                const bool cannot_tell = !finished_copy && !state.count("app.copying") && unmarked_program("app") &&
                                         unmarked_program("app.old");
                for (bool next_fails : {true, false}) {
                    std::string where;
                    for (const auto& [path, content] : state) where += path + (content == "/" ? "/ " : " ");
                    SCOPED_TRACE(std::string(start.name) + ", killed with the " + kind + ", next run " +
                                 (next_fails ? "fails" : "succeeds and is undone") + ": " + where);
                    ++states_tried;
                    TempDir tmp;
                    const fs::path opt = tmp / "opt", app = opt / "app";
                    make(opt, state);
                    write_file(tmp / "src" / "which", "next");
                    write_file(tmp / "src" / launcher, "next core");
                    rollback::Plan plan;
                    const rollback::Undo undo = rollback::app_undo(plan, app);
                    if (next_fails) {
                        EXPECT_THROW(swap_dir(
                                         tmp / "src", app,
                                         [](const fs::path& s, const fs::path& d) {
                                             copy_tree(s, d);
                                             throw std::runtime_error("copy broke");
                                         },
                                         true),
                                     std::runtime_error);
                    } else {
                        swap_dir(tmp / "src", app, copy_tree, true);
                    }
                    undo();
                    const auto missing = plan.shortfalls();
                    if (!expect.empty()) {
                        EXPECT_EQ(listing(app), expect);
                        if (cannot_tell)
                            EXPECT_EQ(missing, std::vector<std::string>{
                                                   t("installer.rollback.app_unknown",
                                                     {{"app", app.string()}, {"aside", aside_dir(app).string()}})});
                        else
                            EXPECT_TRUE(missing.empty());  // "put back" is said only now
                        EXPECT_FALSE(fs::exists(copying_marker(app)));
                    } else if (fs::exists(app)) {
                        // Nothing had run: a copy cut short put back is named as such.
                        EXPECT_EQ(missing, std::vector<std::string>{
                                               t("installer.rollback.app_incomplete", {{"app", app.string()}})});
                        EXPECT_TRUE(tree_cut_short(app));
                    }
                    if (leftover_kept) EXPECT_EQ(read_file(aside_dir(app) / "which"), "leftover");
                }
            }
        }
    }
    EXPECT_GT(states_tried, 200u);
}

}  // namespace
}  // namespace orvane::install::routine
