#pragma once
// A typed password in memory: one buffer of its own, wiped when the value goes, never copied implicitly.
#include <cstddef>
#include <memory>
#include <string_view>

namespace orvane::install::elevate {

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text);
    // UTF-8 of UTF-16 text (a lone surrogate becomes U+FFFD), encoded straight into the secret's own
    // buffer: no other buffer ever holds the converted text.
    static Secret from_utf16(std::u16string_view text);
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    ~Secret();

    // The bytes; valid while this value lives.
    std::string_view view() const noexcept { return {data_.get(), size_}; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    // Wipes and drops the text.
    void clear() noexcept;

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// Overwrites memory so that the compiler cannot leave the store out.
void wipe(void* p, std::size_t n) noexcept;

}  // namespace orvane::install::elevate
