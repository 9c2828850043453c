#pragma once
// One holder on the whole machine through a named kernel object (Windows): a small named section that only
// administrators and the system may open. The object lives while a handle to it is open, so a holder that
// ends in any way, killed included, lets go. Any account may make a mutex, an event or the like at a name
// of the global namespace, so the lock's name lives in a private namespace whose boundary is the
// Administrators group: no other account can make that namespace or anything in it. An object of the
// lock's name made by anyone else is told apart by its owner or its kind. Elsewhere the calls refuse.
#include <memory>
#include <optional>
#include <string>

namespace orvane::platform {

// What one attempt to take the machine-wide lock found.
struct MachineLockAttempt {
    enum class Outcome {
        taken,    // this process holds it now
        held,     // a holder of ours has it
        foreign,  // an object of that name of another kind, or one neither administrators nor the system own
    };
    Outcome outcome = Outcome::held;
    // Taken: the object, let go when the last copy goes.
    std::shared_ptr<void> hold;
    // Held: the holder's process id and program file name, when that process still runs as it started.
    std::optional<unsigned long> holder;
    std::string holder_program;
    // Foreign: the kind of the object at the name ("mutex", "event", "section", ...; empty when the system
    // does not tell it; "symbolic link" for a link the creation calls follow) and the account that owns it
    // (empty when it cannot be read).
    std::string foreign_kind;
    std::string foreign_owner;
};

// Takes the lock named `name` (for example "Global\\Name", or "Prefix\\Name" in a private namespace held
// open). Throws std::system_error when the object cannot be made or looked at, and off Windows.
MachineLockAttempt take_machine_lock(const std::string& name);

// Opens, or makes, the private namespace with the alias `prefix` whose boundary is the Administrators
// group and which only administrators and the system may open: objects named "prefix\\..." then live in
// it while the handle given lives; while one lives, a second call gives the same. None where the system
// has no private namespaces (Wine has none).
// Throws std::system_error when it cannot be made or opened (an account outside the group included), and
// off Windows.
std::shared_ptr<void> admin_namespace(const std::string& prefix);

}  // namespace orvane::platform
