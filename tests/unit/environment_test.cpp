/*
 * GetEnvironmentVariableW: the Win32 size conventions, names that ignore case, and the
 * Windows views of PATH and PATHEXT.
 */
#include "core/core.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

namespace
{

/* The variable as the program reads it, or nullopt with the last error when it fails. */
std::optional<std::u16string> read_variable(const char16_t *name, DWORD *error = nullptr)
{
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (error)
        *error = GetLastError();
    if (!size)
        return std::nullopt;
    std::u16string value(size, u'\0');
    DWORD len = GetEnvironmentVariableW(name, value.data(), size);
    EXPECT_EQ(len, size - 1);
    EXPECT_EQ(value[len], 0);
    value.resize(len);
    return value;
}

} // namespace

TEST(Environment, SizeConventions)
{
    scoped_env env;
    env.set("KELP_TEST_VALUE", "hello")
        .set("KELP_TEST_EMPTY", "")
        .set("KELP_TEST_MISSING", nullptr);
    WCHAR buffer[16];

    /* No buffer, or one too small: the size needed, NUL included. */
    EXPECT_EQ(GetEnvironmentVariableW(u"KELP_TEST_VALUE", nullptr, 0), 6u);
    EXPECT_EQ(GetEnvironmentVariableW(u"KELP_TEST_VALUE", buffer, 0), 6u);
    EXPECT_EQ(GetEnvironmentVariableW(u"KELP_TEST_VALUE", buffer, 5), 6u);
    /* Room for the value and its NUL: the length without the NUL. */
    EXPECT_EQ(GetEnvironmentVariableW(u"KELP_TEST_VALUE", buffer, 6), 5u);
    EXPECT_EQ(std::u16string(buffer), u"hello");

    SetLastError(123);
    EXPECT_EQ(GetEnvironmentVariableW(u"KELP_TEST_EMPTY", buffer, 16), 0u);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(GetEnvironmentVariableW(u"KELP_TEST_EMPTY", nullptr, 0), 1u);

    struct
    {
        const char16_t *name;
        DWORD error;
    } failures[] = {
        {u"KELP_TEST_MISSING", ERROR_ENVVAR_NOT_FOUND},
        {u"", ERROR_ENVVAR_NOT_FOUND},
        {u"KELP_TEST_VALUE=hello", ERROR_ENVVAR_NOT_FOUND},
        {nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto &f : failures)
    {
        SetLastError(0);
        EXPECT_EQ(GetEnvironmentVariableW(f.name, buffer, 16), 0u);
        EXPECT_EQ(GetLastError(), f.error);
    }
}

TEST(Environment, NamesIgnoreCaseAndTheExactSpellingWins)
{
    scoped_env env;
    env.set("KELP_Test_Mixed", "mixed")
        .set("KELP_TEST_TWICE", "upper")
        .set("kelp_test_twice", "lower");
    env.set("KELP_TEST_BYTES", "a\xff\xc3\xa9");
    /* Names beyond ASCII fold too, the Kelvin sign onto an ASCII k. */
    env.set("KELP_TEST_caf\xc3\xa9", "accented")
        .set("KELP_TEST_\xe2\x84\xaa"
             "ELVIN",
             "kelvin");
    struct
    {
        const char16_t *name, *value;
    } cases[] = {
        {u"KELP_TEST_MIXED", u"mixed"},         {u"kelp_test_mixed", u"mixed"},
        {u"KELP_TEST_TWICE", u"upper"},         {u"kelp_test_twice", u"lower"},
        {u"kelp_test_bytes", u"a\xdcff\u00e9"}, /* a byte that is not UTF-8 survives */
        {u"KELP_TEST_CAF\u00c9", u"accented"},  {u"kelp_test_kelvin", u"kelvin"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read_variable(c.name), std::u16string(c.value)) << kelp::posix::to_unix(c.name);
    /* A name is matched whole, never as the beginning of another. */
    for (const char16_t *name : {u"kelp_test_mixe", u"kelp_test_mixedd", u"kelp_test_caf"})
        EXPECT_FALSE(read_variable(name)) << kelp::posix::to_unix(name);
}

TEST(Environment, PathReadsAsItsWindowsView)
{
    struct
    {
        const char *unix_path;
        const char16_t *windows_path;
    } cases[] = {
        {"/usr/bin:/bin", u"Z:\\usr\\bin;Z:\\bin"},
        {"/usr/local/bin", u"Z:\\usr\\local\\bin"},
        {"/", u"Z:\\"},
        {"/usr/bin::/bin", u"Z:\\usr\\bin;.;Z:\\bin"},
        {":/bin", u".;Z:\\bin"},
        {"/bin:", u"Z:\\bin;."},
        {"", u"."},
        {"/odd;dir:/bin", u"\"Z:\\odd;dir\";Z:\\bin"},
        {"tools:/bin", u"tools;Z:\\bin"},
        {"tools/sub:/bin", u"tools/sub;Z:\\bin"},
        {"/caf\xc3\xa9:/x\xff", u"Z:\\caf\u00e9;Z:\\x\xdcff"},
        /* no DOS name says a backslash in a name: such entries are left out */
        {"/a\\b:/bin", u"Z:\\bin"},
        {"/bin:/a\\b", u"Z:\\bin"},
        {"/bin:/a\\b:/usr/bin", u"Z:\\bin;Z:\\usr\\bin"},
        {"a\\b:/bin", u"Z:\\bin"},
        {"/a\\b::/bin", u".;Z:\\bin"},
        {"/a\\b", u""},
    };
    for (const auto &c : cases)
    {
        scoped_env env;
        env.set("PATH", c.unix_path);
        for (const char16_t *name : {u"PATH", u"Path", u"path"})
            EXPECT_EQ(read_variable(name), std::u16string(c.windows_path)) << c.unix_path;
    }
}

TEST(Environment, PathextDefaultsWhenUnsetAndIsMissingWhenEmpty)
{
    struct
    {
        const char *unix_value;        /* nullptr: unset */
        const char16_t *windows_value; /* nullptr: not found */
    } cases[] = {
        {nullptr, u".COM;.EXE;.BAT;.CMD;"},
        {"", nullptr},
        {".EXE", u".EXE"},
        {";;.EXE;", u";;.EXE;"},
    };
    for (const auto &c : cases)
    {
        scoped_env env;
        env.set("PATHEXT", c.unix_value);
        for (const char16_t *name : {u"PATHEXT", u"PathExt"})
        {
            DWORD error = 0;
            auto value = read_variable(name, &error);
            if (c.windows_value)
            {
                EXPECT_EQ(value, std::u16string(c.windows_value));
            }
            else
            {
                EXPECT_EQ(value, std::nullopt);
                EXPECT_EQ(error, (DWORD)ERROR_ENVVAR_NOT_FOUND);
            }
        }
    }
}
