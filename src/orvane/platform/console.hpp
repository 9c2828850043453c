#pragma once
// Text for the standard streams. Inside the program text is UTF-8; a Windows console shows bytes in its own
// code page (437, 850, 866, ...), where UTF-8 comes out garbled, but takes UTF-16 through WriteConsoleW
// whatever its code page. A stream that is redirected to a pipe or a file gets the UTF-8 bytes, which is
// what a program reading them expects. Every writer of the standard streams goes through here.
#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

namespace orvane::platform {

enum class StandardStream { output, error };

// What reads a standard stream: a console (Windows: GetConsoleMode takes the stream's handle), or anything
// else, which gets bytes.
enum class StreamKind { console, bytes };

struct StandardWriteDeps {
    std::function<StreamKind(StandardStream)> kind;  // default: standard_stream_kind
    // Default: the text as UTF-16 through WriteConsoleW (invalid UTF-8 shown as U+FFFD).
    std::function<bool(StandardStream, std::string_view)> to_console;
    // Default: the bytes through the C stream, flushed.
    std::function<bool(StandardStream, std::string_view)> to_bytes;
};

// The kind of a standard stream of this process; off Windows always bytes.
StreamKind standard_stream_kind(StandardStream stream);

// Writes UTF-8 text to a standard stream in the form its reader takes; false when the write failed.
// The kind is asked at each write, so a stream whose handle changed meanwhile is followed.
bool write_standard(StandardStream stream, std::string_view text, const StandardWriteDeps& deps = {});

namespace detail {
// The real writers behind StandardWriteDeps' defaults.
bool write_to_console(StandardStream stream, std::string_view text);
bool write_bytes(StandardStream stream, std::string_view text);
}  // namespace detail

// A stream buffer that writes through write_standard at each flush, holding back the bytes of a character
// not yet complete so that a console never gets half of one.
class StandardStreamBuf : public std::streambuf {
public:
    explicit StandardStreamBuf(StandardStream stream, StandardWriteDeps deps = {});
    ~StandardStreamBuf() override;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    StandardStream stream_;
    StandardWriteDeps deps_;
    std::string pending_;
};

// Points std::cout, std::cerr and std::clog at write_standard for the rest of the process (Windows;
// elsewhere the streams stay as they are, bytes either way). The program's entry calls it first.
void route_standard_streams();

}  // namespace orvane::platform
