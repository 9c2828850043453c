#pragma once
// Seconds since the epoch, as records store times.
#include <chrono>
#include <functional>

namespace orvane {

// The injected clock's reading, else the system clock's.
inline double wall_seconds(const std::function<double()>& clock = {}) {
    if (clock) return clock();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace orvane
