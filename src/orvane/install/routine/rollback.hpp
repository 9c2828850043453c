#pragma once
// The undo plan of one install run and the helpers its undos are made of: a journal of the system files
// the steps may overwrite, folder snapshots, and putting the kept-aside app folder back.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvane/install/routine/tree.hpp"

namespace orvane::install::routine {
class Log;
}
namespace orvane::posix {
class PrivateFolder;
}

namespace orvane::install::routine::rollback {

namespace fs = std::filesystem;

// Undoes one step; fails by throwing.
using Undo = std::function<void()>;
using Action = std::function<void()>;
// After a roll-back: what the undone run should have left in place and did not, or none.
using Check = std::function<std::optional<std::string>()>;

class Plan {
public:
    // Step key -> its undo (one per key; adding a key again replaces its undo).
    std::map<std::string, Undo> undos;

    void add(const std::string& key, Undo undo);
    void on_finish(Action fn);   // cleanup: runs whatever the outcome
    void on_success(Action fn);  // runs first, and only when every step succeeded
    // Runs the success callbacks (only when ok), then the cleanups; errors of an action are dropped, an
    // interruption passes out. Both lists are emptied afterwards.
    void finish(bool ok = false);
    // A check of the state a roll-back leaves behind.
    void expect(Check fn);
    // What the checks find missing, in the order they were registered; a check that fails to look says so.
    std::vector<std::string> shortfalls() const;

private:
    std::vector<Check> checks_;
    std::vector<Action> cleanups_;
    std::vector<Action> on_success_;
};

// What each of `paths` was when the journal was made, kept until discard(): a regular file as a copy with
// its owner, mode and times, a link as its target text, anything else as missing. The copies live in a
// private folder "orvane-rollback-<pid>-<time>-<random>" in the temporary folder; the leftover cleanup of a
// later run removes it when this run was killed. The folder is used only through the descriptor it was
// opened with when it was made (on Windows: a folder closed to everybody but this account, the system and
// the administrators, reached through the platform layer's no-follow calls, where a link counts as
// missing).
class FileJournal {
public:
    enum class Was { missing, file, link };

    // Throws when the folder cannot be made or a file cannot be saved; the folder is then removed again.
    explicit FileJournal(const std::vector<fs::path>& paths, const fs::path& temp_root = {});
    FileJournal(const FileJournal&) = delete;
    FileJournal& operator=(const FileJournal&) = delete;
    ~FileJournal();

    const fs::path& dir() const noexcept { return dir_; }
    // What the path was when the journal was made (missing for a path never given).
    Was was(const fs::path& path) const;
    // The path was a regular file or a link when the journal was made.
    bool existed(const fs::path& path) const { return was(path) != Was::missing; }
    // Puts each path (every journalled one when none are given) back as it was, through the folder that
    // holds it: a link with its target, a file with its content, owner, mode and times (a link standing
    // there is removed, never followed), a missing one by removing a file or link there. A link already
    // there with the same target is left as it is. Stops at the first error.
    void restore(const std::optional<std::vector<fs::path>>& paths = std::nullopt) const;
    // Whether the path is now what it was: the same link target, the same content, owner and mode, or
    // no file or link.
    bool as_before(const fs::path& path) const;
    // Removes the journal folder quietly.
    void discard();

private:
    struct Entry {
        fs::path path;
        Was was = Was::missing;
        std::string copy;    // a file: the name of its copy in the folder
        std::string target;  // a link: the text it holds
        unsigned uid = 0, gid = 0, mode = 0;
    };
    const Entry* find(const fs::path& path) const;

#if !defined(_WIN32)
    std::unique_ptr<posix::PrivateFolder> folder_;
#endif
    fs::path dir_;
    std::vector<Entry> had_;  // in the order of first appearance
};

// A path in the journal's comparison form: no repeated separators, "." parts or trailing separator;
// ".." parts stay.
fs::path journal_key(const fs::path& path);

// The names in a folder, or none when it cannot be listed.
std::optional<std::set<std::string>> entries(const fs::path& folder);

// Removes what the folder holds now and did not hold before; the whole folder when `before` is none.
void remove_new(const fs::path& folder, const std::optional<std::set<std::string>>& before);

// Puts the tree a swap moved aside back in place of app; without one removes a new app folder (had_app
// false).
void restore_app(const fs::path& app, bool had_app, const TreeDeps& deps = {});

// Removes the aside folders of `app` quietly, once a run no longer needs the tree it replaced.
void remove_asides(const fs::path& app);

// The undo of the copy step for `app`, looked at before the run: restore_app, then `after`. It registers
// the check that, once it has run, the very tree that ran stands at `app` again (the one in place, or the
// one a killed run had moved aside).
Undo app_undo(Plan& plan, const fs::path& app, Action after = {});

// A step that ran: its key finds its undo, its title names it in the log.
struct RanStep {
    std::string key;
    std::string title;
};

// Runs the undos of the steps that ran, from the last to the first; gives the titles whose undo failed.
std::vector<std::string> rollback(const Plan& plan, const std::vector<RanStep>& ran, routine::Log& log);

// Removes a folder tree without following links or crossing file systems, ignoring every error; a
// path that is a link, not a folder or absent is left alone.
void remove_tree_quietly(const fs::path& path) noexcept;

}  // namespace orvane::install::routine::rollback
