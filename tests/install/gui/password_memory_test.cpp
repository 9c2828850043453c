// The typed password leaves no copy in freed memory: this program hooks free() and realloc() and looks
// into every block the heap gets back while a password window is typed into, confirmed and destroyed.
#include <gtest/gtest.h>

#include <malloc.h>
#include <string.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <array>
#include <atomic>
#include <cstring>
#include <string_view>

#include "orvane/install/gui/elevation_windows.hpp"
#include "orvane/install/gui/qt_bootstrap.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_HEAP_HOOKS 0
#else
#define ORVANE_HEAP_HOOKS 1
#endif

namespace {

// Typed in two parts, the second at the front, so the entry also inserts before what it holds.
constexpr std::string_view TAIL = "horse-battery-staple";
constexpr std::string_view HEAD = "Tr0ub4dor&3-correct-";
constexpr std::string_view PASSWORD = "Tr0ub4dor&3-correct-horse-battery-staple";
constexpr std::size_t PIECE = 6;  // a freed block holding any 6 characters of it in a row counts

// Every run of PIECE characters of the password, as UTF-8 bytes and as UTF-16 units, made before the
// hooks look and never freed.
struct Needles {
    std::array<std::array<char, PIECE>, PASSWORD.size()> utf8{};
    std::array<std::array<char16_t, PIECE>, PASSWORD.size()> utf16{};
    std::size_t count = 0;
} needles;

std::atomic<bool> watching{false};
std::atomic<int> found{0};

#if ORVANE_HEAP_HOOKS
void inspect(void* p) {
    if (!p || !watching.load(std::memory_order_relaxed)) return;
    const std::size_t n = ::malloc_usable_size(p);
    for (std::size_t i = 0; i < needles.count; ++i) {
        if (::memmem(p, n, needles.utf8[i].data(), PIECE) ||
            ::memmem(p, n, needles.utf16[i].data(), PIECE * sizeof(char16_t))) {
            found.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}
#endif

}  // namespace

#if ORVANE_HEAP_HOOKS
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);

void free(void* p) {
    inspect(p);
    __libc_free(p);
}

// Always a new block, so that the old one passes through the same look as a freed one.
void* realloc(void* p, size_t n) {
    if (!p) return __libc_malloc(n);
    if (n == 0) {
        free(p);
        return nullptr;
    }
    void* q = __libc_malloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(n, ::malloc_usable_size(p)));
    free(p);
    return q;
}
}
#endif

namespace orvane::install::gui {
namespace {

void make_needles() {
    if (needles.count) return;
    for (std::size_t i = 0; i + PIECE <= PASSWORD.size(); ++i, ++needles.count)
        for (std::size_t k = 0; k < PIECE; ++k) {
            needles.utf8[needles.count][k] = PASSWORD[i + k];
            needles.utf16[needles.count][k] = static_cast<char16_t>(PASSWORD[i + k]);
        }
}

void type(QWidget* w, std::string_view text) {
    for (char c : text) QTest::keyClick(w, c);
}

TEST(PasswordMemory, NoFreedBlockHoldsTheTypedPassword) {
#if !ORVANE_HEAP_HOOKS
    GTEST_SKIP() << "the sanitizer owns the heap; its free() cannot be hooked here";
#else
    ASSERT_NE(application(), nullptr);
    make_needles();
    {
        // A window beforehand, so that what Qt sets up once is not counted.
        PasswordWindow warm(false);
        warm.show();
        QApplication::processEvents();
    }
    bool answered = false;
    watching = true;
    {
        PasswordWindow w(false);
        w.show();
        QApplication::processEvents();
        type(w.entry(), TAIL);
        QTest::keyClick(w.entry(), Qt::Key_Home);
        type(w.entry(), HEAD);
        QTest::keyClick(w.entry(), Qt::Key_Return);
        std::optional<elevate::Secret> answer = w.take_answer();
        answered = answer && answer->view() == PASSWORD;
    }
    QApplication::processEvents();
    watching = false;
    EXPECT_TRUE(answered) << "the window gave the typed password";
    EXPECT_EQ(found.load(), 0) << "freed blocks held a part of the password";
#endif
}

// The hook itself sees what it must: a copy freed without wiping is found.
TEST(PasswordMemory, TheHookFindsAnUnwipedCopy) {
#if !ORVANE_HEAP_HOOKS
    GTEST_SKIP() << "the sanitizer owns the heap";
#else
    make_needles();
    watching = true;
    {
        QString copy = QString::fromLatin1(PASSWORD.data(), static_cast<int>(PASSWORD.size()));
        std::string bytes = copy.toStdString();
    }
    watching = false;
    EXPECT_GE(found.load(), 2);
#endif
}

}  // namespace
}  // namespace orvane::install::gui
