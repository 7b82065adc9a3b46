/*
 * Text services: the code page of the locale, conversions to and from it, case-insensitive
 * comparison, and writing to the standard streams (terminal, pipe, closed pipe).
 */
#include "console/console.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <random>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace
{

// Asks for the length first, then fills a buffer of that size, and expects both calls to agree.
// Pass no empty string: a count of 0 is an invalid parameter here, not an empty result. When
// used_default is given, both calls receive it, so the caller sees what the filling call left
// there.
std::string to_code_page(UINT cp, const std::u16string &s, BOOL *used_default = nullptr)
{
    int len =
        WideCharToMultiByte(cp, 0, s.data(), (int)s.size(), nullptr, 0, nullptr, used_default);
    // This check does not end the function on failure, so the length is clamped below before it
    // sizes the string.
    EXPECT_GT(len, 0) << cp;
    std::string out(len > 0 ? len : 0, '\0');
    EXPECT_EQ(
        WideCharToMultiByte(cp, 0, s.data(), (int)s.size(), out.data(), len, nullptr, used_default),
        len);
    return out;
}

// The way back from to_code_page, with the same two steps and the same need for input that is not
// empty. The count is passed explicitly, so no terminating NUL is converted or counted.
std::u16string from_code_page(UINT cp, const std::string &s)
{
    int len = MultiByteToWideChar(cp, 0, s.data(), (int)s.size(), nullptr, 0);
    EXPECT_GT(len, 0) << cp;
    std::u16string out(len > 0 ? len : 0, u'\0');
    EXPECT_EQ(MultiByteToWideChar(cp, 0, s.data(), (int)s.size(), out.data(), len), len);
    return out;
}

// Takes the flags first and fixes the locale. A length of -1 means that the string ends at its
// NUL. The result is one of the CSTR_ values, which are 1 to 3, or 0 for a failure.
int compare(DWORD flags, const char16_t *a, int a_len, const char16_t *b, int b_len)
{
    return CompareStringW(LOCALE_USER_DEFAULT, flags, a, a_len, b, b_len);
}

/* A descriptor behind a HANDLE, as the standard streams are. */
struct stream_handle
{
    kelp::posix::stream_object stream;
    // Only stores the descriptor; the tests that open it also close it.
    explicit stream_handle(int fd) { stream.fd = fd; }
    // Converts to the base class before the type is lost in the HANDLE, so that the pointer is
    // that of the base object. It points into this struct, which must therefore outlive each use
    // of the handle.
    HANDLE handle() { return static_cast<kelp::posix::object *>(&stream); }
};

// Takes what has already arrived and does not wait for more, so call it after the write has
// returned. The bytes are appended by count, which keeps a NUL among them.
std::string read_available(int fd)
{
    std::string out;
    char buffer[256];
    pollfd p = {fd, POLLIN, 0};
    // The zero timeout ends the loop as soon as nothing is left. A hangup without data ends it
    // too, since only POLLIN leads to a read.
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN))
    {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    return out;
}

} // namespace

TEST(CodePage, FollowsTheLocaleOrTheCharsetInItsName)
{
    struct
    {
        const char *lc_all, *lc_ctype, *lang;
        // Expected from GetOEMCP and GetACP alike. 20127, plain ASCII, is also the answer when the
        // name has no charset or an unknown one.
        UINT code_page;
    } cases[] = {
        {nullptr, nullptr, nullptr, 20127},
        {"C", nullptr, nullptr, 20127},
        {"POSIX", nullptr, nullptr, 20127},
        {nullptr, nullptr, "C.UTF-8", 65001},
        /* Locales that need not be installed: the name's charset counts. */
        {nullptr, nullptr, "xx_YY.UTF-8", 65001},
        {nullptr, nullptr, "xx_YY.utf8", 65001},
        {nullptr, nullptr, "xx_YY.UTF-8@euro", 65001},
        {nullptr, nullptr, "xx_YY.ISO-8859-1", 28591},
        {nullptr, nullptr, "xx_YY.iso885915", 28605},
        {nullptr, nullptr, "xx_YY.KOI8-R", 20866},
        {nullptr, nullptr, "xx_YY.CP1252", 1252},
        {nullptr, nullptr, "xx_YY", 20127},
        {nullptr, nullptr, "xx_YY.NO-SUCH-CHARSET", 20127},
        /* LC_ALL, then LC_CTYPE, then LANG; an empty one does not count. */
        {"xx_YY.KOI8-R", "xx_YY.UTF-8", "C", 20866},
        {"", "xx_YY.UTF-8", "C", 65001},
        {nullptr, "", "xx_YY.ISO-8859-1", 28591},
        {"C", nullptr, "xx_YY.UTF-8", 20127},
    };
    for (const auto &c : cases)
    {
        scoped_env env;
        // All three variables are given on each round: an inherited LC_ALL would otherwise outrank
        // the LANG of a row. The code page has to follow these changes within one process, so an
        // answer remembered from an earlier row would fail here.
        env.set("LC_ALL", c.lc_all).set("LC_CTYPE", c.lc_ctype).set("LANG", c.lang);
        EXPECT_EQ(GetOEMCP(), c.code_page)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
            << (c.lang ? c.lang : "-");
        EXPECT_EQ(GetACP(), c.code_page);
    }
}

TEST(CodePage, ConversionsBothWays)
{
    struct
    {
        // In 65001 a lone unit from 0xdc80 to 0xdcff stands for the raw byte in its low eight
        // bits: 0xdcff gives 0xff. Other lone surrogates become U+FFFD, the bytes ef bf bd. A pair
        // is joined first: 0xd800 0xdc80 is U+10080 and gives f0 90 82 80, not a replacement and a
        // raw 0x80.
        UINT cp;
        std::u16string wide;
        std::string bytes;
        bool round_trip;
    } cases[] = {
        {65001, u"caf\u00e9", "caf\xc3\xa9", true},
        {65001, u"\U0001F600!", "\xf0\x9f\x98\x80!", true},
        {65001, u"a\xdcff\xdc80", "a\xff\x80", true}, /* bytes that were not UTF-8 */
        {65001, u"\xd800x\xdc00", "\xef\xbf\xbdx\xef\xbf\xbd", false},
        /* A pair whose low half is in the range of the byte escapes is still one character. */
        {65001, u"\xd800\xdc80", "\xf0\x90\x82\x80", true},
        {65001, u"ab\xd83d", "ab\xef\xbf\xbd", false},
        /* Runs of ASCII broken at every offset of a four-unit step. */
        {65001, u"abcd\u00e9fgh\U0001F600ijklm\u20acn",
         "abcd\xc3\xa9"
         "fgh\xf0\x9f\x98\x80"
         "ijklm\xe2\x82\xac"
         "n",
         true},
        {20127, u"abcde\xdcff\u00e9fghij", "abcde\xff?fghij", false},
        {20127, u"plain text", "plain text", true},
        {20127, u"caf\u00e9 \U0001F600", "caf? ?", false},
        {28591, u"caf\u00e9", "caf\xe9", true},
        {28591, u"\u20ac\U0001F600\xd800", "???", false},
        {28605, u"\u20ac", "\xa4", true},
        {1252, u"\u20ac\u00e9", "\x80\xe9", true},
        {20866, u"\u041f\u0440\u0438\u0432\u0435\u0442", "\xf0\xd2\xc9\xd7\xc5\xd4", true},
        {932, u"\u65e5\u672c", "\x93\xfa\x96\x7b", true},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(to_code_page(c.cp, c.wide), c.bytes) << c.cp << " " << c.bytes;
        if (c.round_trip)
        {
            EXPECT_EQ(from_code_page(c.cp, c.bytes), c.wide) << c.cp << " " << c.bytes;
        }
    }
}

TEST(CodePage, RoundTrips)
{
    /* Every byte string survives 65001 (the lossless mapping) and the single-byte tables. */
    std::string all_bytes;
    // In rising order no lead byte is followed by a continuation byte, so nothing from 0x80 up
    // forms a UTF-8 character. Each of those bytes has to survive 65001 by its own escape unit.
    for (int b = 1; b < 256; b++)
        all_bytes += (char)b;
    EXPECT_EQ(to_code_page(65001, from_code_page(65001, all_bytes)), all_bytes);
    EXPECT_EQ(to_code_page(28591, from_code_page(28591, all_bytes)), all_bytes);
    EXPECT_EQ(to_code_page(20866, from_code_page(20866, all_bytes)), all_bytes);

    /* Random text of every plane, with bytes that were not UTF-8, survives 65001. */
    std::mt19937 random(2024);
    // The generator has a fixed seed, so a failing round number names the same text on the next
    // run.
    for (int round = 0; round < 200; round++)
    {
        std::u16string text;
        for (int i = 0; i < 40; i++)
        {
            // Covers 0 to 0x10ffff. Sixteen of seventeen values lie above 0xffff, so most of the
            // text is surrogate pairs. A zero adds nothing, which can leave a round with fewer
            // than 40 characters.
            char32_t c = random() % 0x110000;
            /* Bytes that are never part of UTF-8, so that no two of them join into a
             * character: F5..FF. */
            if (c >= 0xd800 && c <= 0xdfff)
                text += (char16_t)(0xdcf5 + c % 11);
            else if (c >= 0x10000)
            {
                // Splits the 20 bits above 0x10000 into two halves of ten. For U+1F600 the rest is
                // 0xf600: its upper bits, 0x3d, give 0xd83d and its lower bits, 0x200, give
                // 0xde00.
                text += (char16_t)(0xd800 + ((c - 0x10000) >> 10));
                text += (char16_t)(0xdc00 + ((c - 0x10000) & 0x3ff));
            }
            else if (c)
                text += (char16_t)c;
        }
        EXPECT_EQ(from_code_page(65001, to_code_page(65001, text)), text) << round;
    }
}

TEST(CodePage, BytesWithoutAMappingAndDefaultCharacters)
{
    // 65001 keeps an undecodable byte as an escape unit that can be written back; the other code
    // pages turn it into U+FFFD, and the byte is lost.
    EXPECT_EQ(from_code_page(65001, "a\xff"), u"a\xdcff");
    EXPECT_EQ(from_code_page(20127, "a\xe9"), u"a\ufffd");
    EXPECT_EQ(from_code_page(932, "x\x93"), u"x\ufffd"); /* cut in the middle of a character */

    // Starts as TRUE so that the first check proves that the call clears it; the second call then
    // has to set it again.
    BOOL used = TRUE;
    to_code_page(28591, u"plain", &used);
    EXPECT_FALSE(used);
    to_code_page(28591, u"\u20ac", &used);
    EXPECT_TRUE(used);
    char out[8];
    // The caller's default character takes the place of '?' here. With CP_UTF8 the same argument
    // is refused, as a row of the next test shows.
    EXPECT_EQ(WideCharToMultiByte(20127, 0, u"\u00e9x", 2, out, 8, "*", nullptr), 2);
    EXPECT_EQ(std::string(out, 2), "*x");
}

TEST(CodePage, Win32SizeAndParameterConventions)
{
    char out[16];
    /* -1 takes the NUL too. */
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00e9", -1, nullptr, 0, nullptr, nullptr), 3);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00e9", -1, out, 16, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(out), "\xc3\xa9");
    WCHAR wide[16];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 16), 3);
    EXPECT_EQ(std::u16string(wide), u"ab");

    struct
    {
        // The lambdas hold the buffers by reference and run only in the loop below, after the
        // buffer has been filled afresh.
        std::function<int()> call;
        DWORD error;
    } failures[] = {
        {[&] { return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, out, 2, nullptr, nullptr); },
         ERROR_INSUFFICIENT_BUFFER},
        {[&] { return WideCharToMultiByte(CP_UTF8, 0, u"abc", 0, out, 16, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {[&] { return WideCharToMultiByte(CP_UTF8, 0, nullptr, 3, out, 16, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {[&] { return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, nullptr, 16, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {[&] { return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, out, 16, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {[&] { return WideCharToMultiByte(12345, 0, u"abc", 3, out, 16, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {[&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2); },
         ERROR_INSUFFICIENT_BUFFER},
        {[&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", -2, wide, 16); },
         ERROR_INVALID_PARAMETER},
        {[&] { return MultiByteToWideChar(12345, 0, "abc", 3, wide, 16); },
         ERROR_INVALID_PARAMETER},
    };
    for (size_t i = 0; i < std::size(failures); i++)
    {
        // Gives a partial write something to show against: "abc" into two bytes must fail without
        // leaving "ab" behind.
        memset(out, 'x', sizeof out);
        // Clears the error so that one left by the previous row cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(failures[i].call(), 0) << i;
        EXPECT_EQ(GetLastError(), failures[i].error) << i;
        EXPECT_EQ(std::string(out, 2), "xx") << i; /* a failed conversion writes nothing */
    }
}

TEST(CompareString, IgnoringCaseOverAllOfUnicode)
{
    struct
    {
        const char16_t *a, *b;
        // Order follows the folded characters, not a language's alphabet: U+00E4 comes before
        // U+00E5. When one string is the start of the other, the shorter one is less.
        int expected;
    } cases[] = {
        {u"abc", u"ABC", CSTR_EQUAL},
        {u"/WAIT", u"/wait", CSTR_EQUAL},
        {u"\u00c4\u00d6\u00dc", u"\u00e4\u00f6\u00fc", CSTR_EQUAL},
        {u"\u03a3\u0391\u03a3", u"\u03c3\u03b1\u03c2", CSTR_EQUAL}, /* final sigma too */
        {u"\u0416", u"\u0436", CSTR_EQUAL},
        {u"\U00010400", u"\U00010428", CSTR_EQUAL}, /* Deseret, a surrogate pair */
        {u"a", u"b", CSTR_LESS_THAN},
        {u"B", u"a", CSTR_GREATER_THAN},
        {u"ab", u"abc", CSTR_LESS_THAN},
        {u"abc", u"AB", CSTR_GREATER_THAN},
        {u"", u"", CSTR_EQUAL},
        {u"", u"a", CSTR_LESS_THAN},
        {u"/min", u"/max", CSTR_GREATER_THAN},
        {u"\u00e4", u"\u00e5", CSTR_LESS_THAN},
        {u"x\xd800", u"X\xd800", CSTR_EQUAL}, /* a lone surrogate compares as itself */
    };
    for (const auto &c : cases)
        EXPECT_EQ(compare(NORM_IGNORECASE, c.a, -1, c.b, -1), c.expected)
            << kelp::posix::to_unix(c.a) << " " << kelp::posix::to_unix(c.b);
}

// Without the flag, case matters only between forms of the same letter: "A" is still less than
// "b". Lower case first is the reverse of code point order, where 'A' is 0x41 and 'a' is 0x61.
// "Ab" is greater than "aB" because the first pair that differs in case decides.
TEST(CompareString, WithCaseLowerCaseComesFirst)
{
    struct
    {
        const char16_t *a, *b;
        int expected;
    } cases[] = {
        {u"abc", u"abc", CSTR_EQUAL},           {u"a", u"A", CSTR_LESS_THAN},
        {u"A", u"b", CSTR_LESS_THAN},           {u"Ab", u"aB", CSTR_GREATER_THAN},
        {u"\u00e4", u"\u00c4", CSTR_LESS_THAN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(compare(0, c.a, -1, c.b, -1), c.expected)
            << kelp::posix::to_unix(c.a) << " " << kelp::posix::to_unix(c.b);
}

TEST(CompareString, CountedLengthsAndBadParameters)
{
    // Only the counted units take part, so the differing tails are not seen.
    EXPECT_EQ(compare(NORM_IGNORECASE, u"abcdef", 3, u"ABCxyz", 3), CSTR_EQUAL);
    EXPECT_EQ(compare(NORM_IGNORECASE, u"abcdef", 3, u"abc", -1), CSTR_EQUAL);
    EXPECT_EQ(compare(NORM_IGNORECASE, u"abcdef", 4, u"abc", -1), CSTR_GREATER_THAN);
    // With a count, a NUL is a character like others and the comparison goes on behind it: the
    // next line is decided by 'b' and 'c'.
    EXPECT_EQ(compare(NORM_IGNORECASE, u"a\0b", 3, u"A\0B", 3), CSTR_EQUAL);
    EXPECT_EQ(compare(NORM_IGNORECASE, u"a\0b", 3, u"a\0c", 3), CSTR_LESS_THAN);
    // A count of 0 is an empty string here, while the conversions refuse it.
    EXPECT_EQ(compare(NORM_IGNORECASE, u"abc", 0, u"", 0), CSTR_EQUAL);
    /* Half a surrogate pair inside the count is not joined with what lies beyond it. */
    EXPECT_EQ(compare(NORM_IGNORECASE, u"\U00010400", 1, u"\U00010428", 1), CSTR_EQUAL);

    struct
    {
        const char16_t *a;
        int a_len;
        const char16_t *b;
        int b_len;
        // The last row has valid strings and fails for its unsupported flag alone.
        DWORD flags;
    } failures[] = {
        {nullptr, -1, u"a", -1, NORM_IGNORECASE}, {u"a", -1, nullptr, -1, NORM_IGNORECASE},
        {u"a", -2, u"a", -1, NORM_IGNORECASE},    {u"a", -1, u"a", -3, 0},
        {u"a", -1, u"a", -1, 0x10000000},
    };
    for (const auto &f : failures)
    {
        SetLastError(0);
        // 0 lies outside the CSTR_ values, so a failure cannot be taken for an order.
        EXPECT_EQ(compare(f.flags, f.a, f.a_len, f.b, f.b_len), 0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
}

TEST(Console, StandardHandlesArePermanentStreams)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_EQ(out, GetStdHandle(STD_OUTPUT_HANDLE));
    EXPECT_NE(out, GetStdHandle(STD_ERROR_HANDLE));
    EXPECT_NE(out, GetStdHandle(STD_INPUT_HANDLE));
    // An unknown stream number gives INVALID_HANDLE_VALUE, whereas a known stream whose descriptor
    // is closed gives null, as checked below.
    EXPECT_EQ(GetStdHandle(42), INVALID_HANDLE_VALUE);

    /* A closed stream is no handle. */
    int saved = dup(0);
    // Nothing may open a descriptor between here and the dup2, since it would receive the lowest
    // free number, 0. The test also needs standard input to be open at its start, both for the
    // copy and for the last check.
    close(0);
    EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), nullptr);
    dup2(saved, 0);
    close(saved);
    EXPECT_NE(GetStdHandle(STD_INPUT_HANDLE), nullptr);
}

TEST(Console, WriteConsoleWritesToTerminalsInTheirCharset)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw;
    tcgetattr(slave, &raw);
    // Raw mode turns off the terminal's output processing, so the master side reads the bytes just
    // as they were written.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    stream_handle terminal(slave);
    DWORD written = 0;
    struct
    {
        const char *lang;
        const char *bytes;
    } cases[] = {
        {"C.UTF-8", "caf\xc3\xa9 \xe2\x82\xac"},
        {"xx_YY.ISO-8859-15", "caf\xe9 \xa4"},
        {"C", "caf? ?"},
    };
    for (const auto &c : cases)
    {
        scoped_env env;
        env.set("LC_ALL", nullptr).set("LC_CTYPE", nullptr).set("LANG", c.lang);
        ASSERT_TRUE(WriteConsoleW(terminal.handle(), u"caf\u00e9 \u20ac", 6, &written, nullptr));
        // Counts UTF-16 units taken, not bytes sent: it is 6 in each row, though the UTF-8 row
        // puts 9 bytes on the terminal.
        EXPECT_EQ(written, 6u);
        // Also empties the master side, so that the next row reads only its own output.
        EXPECT_EQ(read_available(master), c.bytes) << c.lang;
    }
    close(slave);
    close(master);
}

TEST(Console, FilesAndPipesTakeWriteFileOnly)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    stream_handle pipe_end(fds[1]);
    // A value other than 0, to show that a refused write resets the count.
    DWORD written = 7;
    SetLastError(0);
    EXPECT_FALSE(WriteConsoleW(pipe_end.handle(), u"x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(written, 0u);

    // WriteFile passes bytes through unconverted, including the NUL, which is why the length is
    // given here and in the comparison.
    EXPECT_TRUE(WriteFile(pipe_end.handle(), "bytes\0", 6, &written, nullptr));
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(read_available(fds[0]), std::string("bytes\0", 6));

    EXPECT_FALSE(WriteFile(nullptr, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, "x", 1, &written, nullptr));
    close(fds[0]);
    close(fds[1]);
}

TEST(Console, AClosedPipeFailsTheWriteWithoutASignal)
{
    /* SIGPIPE at its default would end the test program; make sure it is the default. */
    struct sigaction old, dfl = {};
    dfl.sa_handler = SIG_DFL;
    // Signal dispositions belong to the whole process, so the old one is kept and put back at the
    // end for the tests that follow.
    sigaction(SIGPIPE, &dfl, &old);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With its only reader gone, a write to the pipe fails with EPIPE and raises SIGPIPE.
    close(fds[0]);
    stream_handle pipe_end(fds[1]);
    DWORD written = 7;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(pipe_end.handle(), "lost", 4, &written, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA);
    EXPECT_EQ(written, 0u);
    sigset_t pending;
    // Surviving the write is not enough: a SIGPIPE that was merely blocked would stay pending and
    // could end the program once unblocked. None may be left over.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    close(fds[1]);
    sigaction(SIGPIPE, &old, nullptr);
}
