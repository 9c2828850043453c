/*
 * Keeps one process-wide record of window callbacks, replaced and read whole under one mutex.
 */
#include "orvane/install/gui_registry.hpp"

#include <mutex>

namespace orvane::install::gui_registry {

namespace {

std::mutex& registry_mutex() {
    static std::mutex mu;
    return mu;
}

Windows& windows() {
    static Windows w;
    return w;
}

}  // namespace

void register_windows(Windows w) {
    std::lock_guard lock(registry_mutex());
    windows() = std::move(w);
}

Windows registered() {
    std::lock_guard lock(registry_mutex());
    // The copy is complete before the lock is released, so callers run its callbacks unlocked.
    return windows();
}

}  // namespace orvane::install::gui_registry
