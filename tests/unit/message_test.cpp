/*
 * FormatMessageW: a text for every error code the layer can set, the insert and escape
 * syntax, the buffer conventions, and the failures.
 */
#include "core/core.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace
{

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer that
// receives the block, and with FORMAT_MESSAGE_ARGUMENT_ARRAY the last argument is read as an array
// of DWORD_PTR, not as a va_list. Both explain the casts in system_text.
constexpr DWORD system_flags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY;

/* The system text as fatal_error asks for it, or nullopt. */
std::optional<std::u16string> system_text(DWORD code, const char16_t *file = u"notes.txt")
{
    // The array has one element, so a system text may refer to %1 alone: an insert of %2 would
    // read past its end.
    DWORD_PTR args[] = {(DWORD_PTR)file};
    WCHAR *text = nullptr;
    // The 0 before the arguments is the least size to allocate, so the block is as large as the
    // text needs. The 0 after the code is the language, left to the system to choose.
    DWORD len = FormatMessageW(system_flags, nullptr, code, 0, (LPWSTR)&text, 0, (va_list *)args);
    if (!len)
        return std::nullopt;
    // Built up to the NUL and not from `len`, so that the comparison below catches a count that
    // includes the NUL or a text cut by one.
    std::u16string out(text);
    EXPECT_EQ(out.size(), len);
    // The caller owns the allocated block; the copy in `out` is made before it goes.
    LocalFree(text);
    return out;
}

// Formats through a fixed buffer of 256 characters, with the inserts as an array. A length of 0
// reads as failure, so a format whose result is empty cannot be told from one that was refused;
// the cases avoid such formats.
std::optional<std::u16string> from_string(const char16_t *format, std::vector<DWORD_PTR> args,
                                          DWORD extra_flags = 0)
{
    WCHAR buffer[256];
    DWORD len =
        FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | extra_flags,
                       format, 0, 0, buffer, 256, (va_list *)args.data());
    if (!len)
        return std::nullopt;
    // Taken by the returned count, so a wrong count shows up as a wrong text.
    return std::u16string(buffer, len);
}

// The same without FORMAT_MESSAGE_ARGUMENT_ARRAY: inserts come from a real va_list, which can only
// be read in order and does not know its own length. Integers are passed as DWORD_PTR so that they
// have the width of a pointer.
DWORD format_with_va_list(WCHAR *buffer, DWORD size, const char16_t *format, ...)
{
    va_list args;
    va_start(args, format);
    DWORD len = FormatMessageW(FORMAT_MESSAGE_FROM_STRING, format, 0, 0, buffer, size, &args);
    va_end(args);
    return len;
}

} // namespace

TEST(Message, EveryErrorCodeOfTheHeaderHasAText)
{
    // The codes are read from the header when the test runs, so a code added there without a text
    // fails here with its name.
    std::ifstream header(KELP_SOURCE_DIR "/platform/posix/include/windows.h");
    std::stringstream contents;
    contents << header.rdbuf();
    std::string text = contents.str();
    // Only decimal values one space after the name are matched; a code defined in another form
    // would not be checked.
    std::regex define("#define (ERROR_[A-Z_0-9]+|NO_ERROR) ([0-9]+)");
    int codes = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), define), end; it != end; ++it, codes++)
    {
        DWORD code = (DWORD)std::stoul((*it)[2]);
        auto message = system_text(code);
        ASSERT_TRUE(message) << (*it)[1];
        EXPECT_FALSE(message->empty());
        EXPECT_EQ(message->find(u'%'), std::u16string::npos) << (*it)[1];
        EXPECT_NE(message->back(), u'\n') << (*it)[1];
        EXPECT_NE(message->back(), u'\r') << (*it)[1];
    }
    // Without this the test would pass on a header that could not be opened, as the loop would
    // never run.
    EXPECT_GT(codes, 50);
}

TEST(Message, TheFileIsNamedWhereThatHelps)
{
    scoped_env env;
    // Fixes the language, since the last check compares a whole English sentence.
    env.set("LC_ALL", "C");
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
                       ERROR_BAD_EXE_FORMAT, ERROR_NO_ASSOCIATION})
        EXPECT_NE(system_text(code, u"Z:\\tmp\\notes.txt")->find(u"Z:\\tmp\\notes.txt"),
                  std::u16string::npos)
            << code;
    EXPECT_EQ(system_text(ERROR_FILE_NOT_FOUND), u"The file notes.txt was not found.");
}

/* Language 0 is the thread's UI language, with the fallbacks of LoadStringW; a code that the
 * language has no text for reads English. */
TEST(Message, TheSystemChoosesTheUiLanguage)
{
    // The cases cover a region falling back to its language (de_AT), regions with texts of their
    // own (pt_BR and pt_PT, zh_HK and zh_SG), a locale without an encoding (fr_FR), and English
    // where the language or the code has no text.
    const struct
    {
        const char *locale;
        DWORD code;
        const char16_t *expected;
    } cases[] = {
        {"de_DE.UTF-8", ERROR_FILE_NOT_FOUND, u"Die Datei notes.txt wurde nicht gefunden."},
        {"de_AT.UTF-8", ERROR_NO_ASSOCIATION,
         u"Der Datei notes.txt ist keine Anwendung zugeordnet."},
        {"de_DE.UTF-8", ERROR_INVALID_FUNCTION, u"The function asked for is not valid here."},
        {"fr_FR", ERROR_ACCESS_DENIED, u"L'accès à notes.txt a été refusé."},
        {"pt_BR.UTF-8", ERROR_DIRECTORY, u"O nome do diretório é inválido."},
        {"pt_PT.UTF-8", ERROR_DIRECTORY, u"O nome do diretório não é válido."},
        {"zh_HK.UTF-8", ERROR_FILE_NOT_FOUND, u"找不到檔案 notes.txt。"},
        {"zh_SG.UTF-8", ERROR_FILE_NOT_FOUND, u"找不到文件 notes.txt。"},
        {"ka_GE.UTF-8", ERROR_FILE_NOT_FOUND, u"The file notes.txt was not found."},
        {"he_IL.UTF-8", ERROR_BAD_EXE_FORMAT,
         u"notes.txt is not a program that this system can run."},
        {"C", ERROR_FILE_NOT_FOUND, u"The file notes.txt was not found."},
        {"xx_YY.UTF-8", ERROR_FILE_NOT_FOUND, u"The file notes.txt was not found."},
    };
    for (const auto &c : cases)
    {
        scoped_env env;
        // The locale changes within one process, so a language remembered from an earlier call
        // would fail here.
        env.set("LC_ALL", c.locale);
        EXPECT_EQ(system_text(c.code), std::u16string(c.expected)) << c.locale << " " << c.code;
    }
}

TEST(Message, UnknownCodesAndOtherLanguagesFail)
{
    // 0x80070002 is the HRESULT form of ERROR_FILE_NOT_FOUND; it must not be unwrapped to the
    // plain code 2.
    for (DWORD code : {9999u, 0x80070002u, 100000u})
    {
        SetLastError(0);
        EXPECT_EQ(system_text(code), std::nullopt);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND);
    }
    /* A language asked for by name gives that language's own text or fails: Georgian has no
     * texts, German none for a code that a failed start never shows. */
    struct
    {
        // A language id holds the primary language in its low 10 bits and the region above them:
        // 0x0c07 is German (7) with region 3, Austria, and gets the German text. 0x10407 does not
        // fit 16 bits and must fail, not be cut down to 0x0407.
        DWORD code, language;
        const char16_t *expected; /* nullptr: ERROR_RESOURCE_LANG_NOT_FOUND */
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, 0x0409, u"The file %1 was not found."},
        {ERROR_FILE_NOT_FOUND, 0x0809, u"The file %1 was not found."},
        {ERROR_FILE_NOT_FOUND, 0x0407, u"Die Datei %1 wurde nicht gefunden."},
        {ERROR_FILE_NOT_FOUND, 0x0c07, u"Die Datei %1 wurde nicht gefunden."},
        {ERROR_FILE_NOT_FOUND, 0x0416, u"O arquivo %1 não foi encontrado."},
        {ERROR_FILE_NOT_FOUND, 0x0816, u"O ficheiro %1 não foi encontrado."},
        {ERROR_FILE_NOT_FOUND, 0x0437, nullptr},
        {ERROR_FILE_NOT_FOUND, 0x10407, nullptr},
        {ERROR_INVALID_FUNCTION, 0x0407, nullptr},
    };
    for (const auto &c : cases)
    {
        WCHAR buffer[128];
        SetLastError(0);
        // IGNORE_INSERTS allows the null arguments and is why the expected texts still contain %1.
        DWORD len = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, c.code, c.language, buffer, 128, nullptr);
        if (c.expected)
            EXPECT_EQ(std::u16string(buffer, len), c.expected) << std::hex << c.language;
        else
        {
            EXPECT_EQ(len, 0u) << std::hex << c.language;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_LANG_NOT_FOUND)
                << std::hex << c.language;
        }
    }
}

TEST(Message, InsertsAndEscapes)
{
    const DWORD_PTR a = (DWORD_PTR)u"alpha", b = (DWORD_PTR)u"beta";
    struct
    {
        // In this wide function a plain s or c is wide and S or C narrow, but a prefix decides
        // over the letter: h makes either narrow, l or w either wide. An insert number has at most
        // two digits, so %100 is %10 followed by a 0.
        const char16_t *format;
        std::vector<DWORD_PTR> args;
        const char16_t *expected;
    } cases[] = {
        {u"%1 and %2", {a, b}, u"alpha and beta"},
        {u"%2%1", {a, b}, u"betaalpha"},
        {u"[%1!s!]", {a}, u"[alpha]"},
        {u"[%1!7s!]", {b}, u"[   beta]"},
        {u"[%1!-7s!]", {b}, u"[beta   ]"},
        {u"[%1!.3s!]", {a}, u"[alp]"},
        {u"%1!d! %2!u!", {(DWORD_PTR)-5, 7}, u"-5 7"},
        {u"%1!04x!/%1!X!", {255}, u"00ff/FF"},
        {u"%1!I64u!", {(DWORD_PTR)10000000000ull}, u"10000000000"},
        {u"%1!u!", {(DWORD_PTR)0x100000001ull}, u"1"}, /* 32 bits without a 64-bit size */
        {u"%1!S!", {(DWORD_PTR) "narrow"}, u"narrow"},
        {u"%1!hs!", {(DWORD_PTR) "narrow"}, u"narrow"},
        {u"%1!hS!", {(DWORD_PTR) "narrow"}, u"narrow"},
        {u"%1!ls!/%1!lS!/%1!wS!", {a}, u"alpha/alpha/alpha"},
        {u"%1!c!", {u'x'}, u"x"},
        {u"%1!C!%1!hc!", {'y'}, u"yy"},
        {u"%1!lC!", {u'\u00e9'}, u"\u00e9"},
        {u"%12", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, (DWORD_PTR)u"twelve"}, u"twelve"},
        {u"%100", {1, 2, 3, 4, 5, 6, 7, 8, 9, (DWORD_PTR)u"ten"}, u"ten0"},
        {u"100%% sure%. %!", {}, u"100% sure. !"},
        {u"a%nb%tc", {}, u"a\nb\tc"},
        {u"stop%0 here", {}, u"stop"},
        {u"caf\u00e9 %1", {(DWORD_PTR)u"\U0001F600"}, u"caf\u00e9 \U0001F600"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(from_string(c.format, c.args), std::u16string(c.expected))
            << kelp::posix::to_unix(c.format);

    /* With IGNORE_INSERTS the inserts stay as written; escapes still apply. */
    EXPECT_EQ(from_string(u"%1 and %2!d!%%", {}, FORMAT_MESSAGE_IGNORE_INSERTS),
              std::u16string(u"%1 and %2!d!%"));

    WCHAR buffer[64];
    // Arguments are taken by insert number, not by place in the text: 42 belongs to %1 although %2
    // is written first. "answer 42" has 9 characters.
    ASSERT_EQ(format_with_va_list(buffer, 64, u"%2 %1!d!", (DWORD_PTR)42, u"answer"), 9u);
    EXPECT_EQ(std::u16string(buffer), u"answer 42");
    /* The count of a va_list's inserts stops at the NUL after a lone %, as the text does. */
    ASSERT_EQ(format_with_va_list(buffer, 64, u"50%"), 2u);
    EXPECT_EQ(std::u16string(buffer), u"50");
    /* Nor does it take arguments for inserts after %0 or written inside a !spec!: a va_list
     * holds only what the caller passed. */
    ASSERT_EQ(format_with_va_list(buffer, 64, u"%1%0%2", u"one"), 3u);
    EXPECT_EQ(std::u16string(buffer), u"one");
    ASSERT_EQ(format_with_va_list(buffer, 64, u"%1!-9s!|", u"one"), 10u);
    // "one" is padded to 9 characters, and the bar makes 10.
    EXPECT_EQ(std::u16string(buffer), u"one      |");
}

TEST(Message, BadInsertsFail)
{
    struct
    {
        // A spec must be closed and hold exactly one known conversion. A second one, or a * width,
        // would ask for arguments that the insert does not have.
        const char16_t *format;
        std::vector<DWORD_PTR> args;
    } cases[] = {
        {u"%1!q!", {1}},     {u"%1!99999s!", {1}}, {u"%1!*s!", {1}}, {u"%1!%n!", {1}},
        {u"%1!lld%n!", {1}}, {u"%1!%d!", {1}},     {u"%1!!", {1}},   {u"a %1!s tail", {1}},
    };
    for (const auto &c : cases)
    {
        SetLastError(0);
        EXPECT_EQ(from_string(c.format, c.args), std::nullopt) << kelp::posix::to_unix(c.format);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    /* An insert with no arguments at all. */
    WCHAR buffer[16];
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"%1", 0, 0, buffer, 16, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Message, BufferConventions)
{
    const char16_t *format = u"twelve chars";
    WCHAR buffer[16];
    // The size counts characters and includes the NUL, while the result leaves it out: 12
    // characters need a size of 13, and 12 is refused below.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, format, 0, 0, buffer, 13, nullptr), 12u);
    EXPECT_EQ(std::u16string(buffer), format);
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, format, 0, 0, buffer, 12, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, format, 0, 0, nullptr, 16, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    /* An allocated block holds the text and its NUL, and at least `size` characters. */
    WCHAR *block = nullptr;
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, format, 0,
                             0, (LPWSTR)&block, 100, nullptr),
              12u);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::u16string(block), format);
    // Writes the last of the 100 characters asked for, far past the 13 that the text uses; a block
    // cut to the text would be overrun.
    block[99] = 0;
    EXPECT_EQ(LocalFree(block), nullptr);
}
