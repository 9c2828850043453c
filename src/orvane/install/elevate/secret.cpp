/*
 * Keeps a typed password in one heap buffer per value and overwrites that buffer before it is
 * freed. UTF-8 bytes and UTF-16 text each get a buffer of their exact size plus a closing zero
 * byte. Moves hand the buffer over, and clear, which the destructor and move assignment go
 * through, calls wipe before the release.
 */
#include "orvane/install/elevate/secret.hpp"

#include <cstring>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace orvane::install::elevate {

void wipe(void* p, std::size_t n) noexcept {
#if defined(_WIN32)
    if (p && n) ::SecureZeroMemory(p, n);
#else
    if (p && n) ::explicit_bzero(p, n);
#endif
}

Secret::Secret(std::string_view text) : data_(new char[text.size() + 1]), size_(text.size()) {
    std::memcpy(data_.get(), text.data(), text.size());
    data_[size_] = '\0';
}

Secret Secret::from_utf16(std::u16string_view text) {
    auto code_point = [&text](std::size_t& i) -> char32_t {
        const char32_t u = text[i++];
        // D83D DE00 joins to 10000 + (3D << 10) + 200 = 1F600 hex, four bytes in UTF-8. A high
        // half that ends the text fails the bounds check and becomes U+FFFD.
        if (u >= 0xD800 && u <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
            return 0x10000 + ((u - 0xD800) << 10) + (text[i++] - 0xDC00);
        if (u >= 0xD800 && u <= 0xDFFF) return 0xFFFD;
        return u;
    };
    auto length = [](char32_t c) -> std::size_t { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; };
    // Measured first, so that the buffer is allocated once at its final size; a growing one would
    // leave pieces of the password in freed memory.
    std::size_t size = 0;
    for (std::size_t i = 0; i < text.size();) size += length(code_point(i));
    Secret out;
    out.data_.reset(new char[size + 1]);
    out.size_ = size;
    char* p = out.data_.get();
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = code_point(i);
        switch (length(c)) {
            case 1:
                *p++ = static_cast<char>(c);
                break;
            case 2:
                *p++ = static_cast<char>(0xC0 | (c >> 6));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
                break;
            case 3:
                *p++ = static_cast<char>(0xE0 | (c >> 12));
                *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
                break;
            default:
                *p++ = static_cast<char>(0xF0 | (c >> 18));
                *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    *p = '\0';
    return out;
}

// Moving a size only copies it, so the source's is zeroed to match its null buffer.
Secret::Secret(Secret&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        // Assigning the pointer alone would free the old buffer with its text still in it.
        clear();
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

Secret::~Secret() { clear(); }

void Secret::clear() noexcept {
    if (data_) wipe(data_.get(), size_ + 1);
    data_.reset();
    size_ = 0;
}

}  // namespace orvane::install::elevate
