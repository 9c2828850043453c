#include "orvane/platform/console.hpp"

#include <cstdio>
#include <iostream>

namespace orvane::platform {

namespace {

std::FILE* c_stream(StandardStream stream) { return stream == StandardStream::output ? stdout : stderr; }

// The length of the longest head of `text` that ends on a whole UTF-8 character (or on bytes that can
// never become one, which are written as they are).
std::size_t complete_head(std::string_view text) {
    std::size_t start = text.size();
    for (std::size_t back = 0; back < 4 && start > 0; ++back) {
        const auto c = static_cast<unsigned char>(text[start - 1]);
        if ((c & 0xC0) != 0x80) {
            const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return text.size() - (start - 1) < need ? start - 1 : text.size();
        }
        --start;
    }
    return text.size();
}

}  // namespace

bool detail::write_bytes(StandardStream stream, std::string_view text) {
    std::FILE* f = c_stream(stream);
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
        std::clearerr(f);
        return false;
    }
    return true;
}

bool write_standard(StandardStream stream, std::string_view text, const StandardWriteDeps& deps) {
    if (text.empty()) return true;
    const StreamKind kind = deps.kind ? deps.kind(stream) : standard_stream_kind(stream);
    if (kind == StreamKind::console)
        return deps.to_console ? deps.to_console(stream, text) : detail::write_to_console(stream, text);
    return deps.to_bytes ? deps.to_bytes(stream, text) : detail::write_bytes(stream, text);
}

StandardStreamBuf::StandardStreamBuf(StandardStream stream, StandardWriteDeps deps)
    : stream_(stream), deps_(std::move(deps)) {}

StandardStreamBuf::~StandardStreamBuf() {
    if (!pending_.empty()) write_standard(stream_, pending_, deps_);
}

StandardStreamBuf::int_type StandardStreamBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_ += traits_type::to_char_type(c);
    return c;
}

std::streamsize StandardStreamBuf::xsputn(const char* s, std::streamsize n) {
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
}

int StandardStreamBuf::sync() {
    const std::size_t whole = complete_head(pending_);
    const bool ok = write_standard(stream_, std::string_view(pending_).substr(0, whole), deps_);
    pending_.erase(0, whole);
    return ok ? 0 : -1;
}

#if !defined(_WIN32)

StreamKind standard_stream_kind(StandardStream) { return StreamKind::bytes; }

// Only a Windows console reads UTF-16; elsewhere every reader takes the bytes.
bool detail::write_to_console(StandardStream stream, std::string_view text) { return write_bytes(stream, text); }

void route_standard_streams() {}

#else

void route_standard_streams() {
    // Both live as long as the process: the streams may be written to until its very end.
    static StandardStreamBuf out(StandardStream::output);
    static StandardStreamBuf err(StandardStream::error);
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(&out);
    std::cerr.rdbuf(&err);
    std::clog.rdbuf(&err);
}

#endif

}  // namespace orvane::platform
