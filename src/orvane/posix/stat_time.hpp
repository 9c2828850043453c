#pragma once
// The times of a file status, read the same way on Linux (st_mtim) and macOS (st_mtimespec).
#include <sys/stat.h>

#include <ctime>

namespace orvane::posix {

inline struct timespec modified(const struct stat& st) noexcept {
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

inline struct timespec accessed(const struct stat& st) noexcept {
#if defined(__APPLE__)
    return st.st_atimespec;
#else
    return st.st_atim;
#endif
}

// Seconds since the epoch with their fraction.
inline double seconds(const struct timespec& t) noexcept {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace orvane::posix
