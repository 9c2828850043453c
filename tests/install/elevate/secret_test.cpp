// A typed password turned into the bytes sudo reads: UTF-8 made straight from the window's UTF-16.
#include "orvane/install/elevate/secret.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::install::elevate {
namespace {

// A surrogate without its partner becomes U+FFFD, the three bytes EF BF BD, and the conversion
// goes on with the next unit. With two highs before a low, the first is replaced and the second
// joins the low: D83D DD11 is U+1F511, so 3 + 4 = 7 bytes come out.
TEST(Secret, FromUtf16EncodesUtf8AndReplacesLoneSurrogates) {
    struct Row {
        const char* name;
        std::u16string in;
        std::string want;
    } rows[] = {
        {"empty", u"", ""},
        {"ascii with blanks", u"  pass word ", "  pass word "},
        {"two bytes", u"p\u00e4ss", "p\xc3\xa4ss"},
        {"three bytes", u"\u20ac\u2022", "\xe2\x82\xac\xe2\x80\xa2"},
        {"surrogate pair", u"a\U0001F511b",
         "a\xf0\x9f\x94\x91"
         "b"},
        {"lone high surrogate", std::u16string{u'a', char16_t(0xD83D), u'b'},
         "a\xef\xbf\xbd"
         "b"},
        {"high surrogate last", std::u16string{u'a', char16_t(0xD83D)}, "a\xef\xbf\xbd"},
        {"lone low surrogate", std::u16string{char16_t(0xDD11), u'x'}, "\xef\xbf\xbdx"},
        {"two highs", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDD11)},
         "\xef\xbf\xbd\xf0\x9f\x94\x91"},
    };
    for (const auto& r : rows) {
        Secret s = Secret::from_utf16(r.in);
        EXPECT_EQ(std::string(s.view()), r.want) << r.name;
        EXPECT_EQ(s.size(), r.want.size()) << r.name;
        // The byte just after the text must be readable and zero; it does not count towards
        // size().
        EXPECT_EQ(s.view().data()[s.size()], '\0') << r.name;
    }
}

// A Secret made by from_utf16 must keep the same rule as one made from a string: the text has one
// owner at a time.
TEST(Secret, ClearEmptiesAndAMoveLeavesNothingBehind) {
    Secret a = Secret::from_utf16(u"hunter2");
    Secret b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), "hunter2");
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.view(), "");
}

}  // namespace
}  // namespace orvane::install::elevate
