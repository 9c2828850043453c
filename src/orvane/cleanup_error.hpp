#pragma once
// The error of a failed write whose half-made file could not be removed either.
#include <exception>
#include <filesystem>
#include <utility>

namespace orvane {

// The removal's error, with the first failure attached.
class CleanupError : public std::filesystem::filesystem_error {
public:
    CleanupError(const std::filesystem::filesystem_error& removal, std::exception_ptr first)
        : std::filesystem::filesystem_error(removal), first_(std::move(first)) {}
    const std::exception_ptr& first_failure() const noexcept { return first_; }

private:
    std::exception_ptr first_;
};

}  // namespace orvane
