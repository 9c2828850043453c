#pragma once
// One holder on the whole machine through a named kernel object (Windows): a small named section in the
// global namespace that only administrators and the system may open. The object lives while a handle to
// it is open, so a holder that ends in any way, killed included, lets go. A standard user can neither
// create a section there nor open this one; an object of that name made by anyone else is told apart by
// its owner or its kind. Elsewhere the call refuses.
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
};

// Takes the lock named `name` (for example "Global\\Name"). Throws std::system_error when the object
// cannot be made or looked at, and off Windows.
MachineLockAttempt take_machine_lock(const std::string& name);

}  // namespace orvane::platform
