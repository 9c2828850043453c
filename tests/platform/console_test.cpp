// The standard streams' writer: a console gets the text through its own writer (UTF-16 on Windows),
// anything else the UTF-8 bytes; the stream buffer over it hands on whole characters only.
#include "orvane/platform/console.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

struct Written {
    StandardStream stream;
    std::string how;  // "console" or "bytes"
    std::string text;
    bool operator==(const Written&) const = default;
};

// A writer whose streams are of the given kinds, recording what went where.
StandardWriteDeps recording(std::vector<Written>& out, StreamKind output, StreamKind error) {
    StandardWriteDeps d;
    d.kind = [output, error](StandardStream s) { return s == StandardStream::output ? output : error; };
    d.to_console = [&out](StandardStream s, std::string_view text) {
        out.push_back({s, "console", std::string(text)});
        return true;
    };
    d.to_bytes = [&out](StandardStream s, std::string_view text) {
        out.push_back({s, "bytes", std::string(text)});
        return true;
    };
    return d;
}

TEST(StandardStreams, AConsoleGetsTheTextAndAPipeOrFileTheBytes) {
    const std::string text = "Left C:\\Program Files\\\xD0\x9E\xD1\x80\xD0\xB2 & J\xC3\xB6rg as it is.\n";
    struct Case {
        StreamKind output, error;
        const char* out_how;
        const char* err_how;
    };
    const Case cases[] = {
        {StreamKind::console, StreamKind::console, "console", "console"},
        {StreamKind::bytes, StreamKind::console, "bytes", "console"},
        {StreamKind::console, StreamKind::bytes, "console", "bytes"},
        {StreamKind::bytes, StreamKind::bytes, "bytes", "bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.out_how) + "/" + c.err_how);
        std::vector<Written> got;
        const StandardWriteDeps deps = recording(got, c.output, c.error);
        EXPECT_TRUE(write_standard(StandardStream::output, text, deps));
        EXPECT_TRUE(write_standard(StandardStream::error, text, deps));
        const std::vector<Written> want{{StandardStream::output, c.out_how, text},
                                        {StandardStream::error, c.err_how, text}};
        EXPECT_EQ(got, want);
    }
    // A failed write is told.
    StandardWriteDeps failing;
    failing.kind = [](StandardStream) { return StreamKind::bytes; };
    failing.to_bytes = [](StandardStream, std::string_view) { return false; };
    EXPECT_FALSE(write_standard(StandardStream::error, "x", failing));
}

// Whatever pieces the text arrives in, the writer gets whole characters only (a console shows half of one
// as a replacement sign), and nothing is lost at a flush or at the end.
TEST(StandardStreams, TheStreamBufferHandsOnWholeCharactersAtEachFlush) {
    std::vector<Written> got;
    {
        StandardStreamBuf buf(StandardStream::error, recording(got, StreamKind::console, StreamKind::console));
        std::ostream err(&buf);
        err << std::unitbuf;
        err << "J\xC3";  // the first byte of "ö"
        err << "\xB6rg ";
        err << "\xE2\x80";  // two of the three bytes of "’"
        err << "\x99" << std::endl;
        err.write("\xF0\x9F", 2);  // half of a four-byte character, flushed only at the end
        err << std::nounitbuf << "\x98\x80"
            << "tail";
    }
    std::string all;
    for (const Written& w : got) {
        EXPECT_EQ(w.how, "console");
        EXPECT_EQ(w.stream, StandardStream::error);
        // No piece ends inside a character: its last lead byte has all its continuation bytes.
        const std::string& t = w.text;
        std::size_t lead = t.size();
        while (lead > 0 && (static_cast<unsigned char>(t[lead - 1]) & 0xC0) == 0x80) --lead;
        ASSERT_GT(lead, 0u) << "a piece of only continuation bytes";
        const auto c = static_cast<unsigned char>(t[lead - 1]);
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        EXPECT_EQ(t.size() - (lead - 1), need) << "a piece ends inside a character: " << t;
        all += t;
    }
    EXPECT_EQ(all, "J\xC3\xB6rg \xE2\x80\x99\n\xF0\x9F\x98\x80tail");
}

}  // namespace
}  // namespace orvane::platform
