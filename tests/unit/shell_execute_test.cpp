/*
 * ShellExecuteExW at its Win32 boundary: the request record's checks, the errors and the
 * hInstApp values a Windows caller sees, and the process handle it hands back.
 */
#include <windows.h>
#include <shellapi.h>

#include "internal.h"

#include "run.h"

#include <gtest/gtest.h>

namespace
{

struct boundary_case
{
    const char *what;
    DWORD size;
    const WCHAR *verb, *file, *directory;
    DWORD error;
};

TEST(ShellExecute, FailuresTable)
{
    kelp::test::temp_dir dir;
    dir.file("plain-file");
    std::u16string there = kelp::posix::unix_to_dos_path(dir.path());
    std::u16string missing = there + u"\\missing", missing_dir = there + u"\\nowhere\\x",
                   a_file = there + u"\\plain-file";
    const boundary_case cases[] = {
        {"record of another size", sizeof(SHELLEXECUTEINFOW) - 8, nullptr, u"Z:\\bin\\true",
         nullptr, ERROR_INVALID_PARAMETER},
        {"verb other than open", sizeof(SHELLEXECUTEINFOW), u"print", u"Z:\\bin\\true", nullptr,
         ERROR_NO_ASSOCIATION},
        {"no file", sizeof(SHELLEXECUTEINFOW), nullptr, u"", nullptr, ERROR_FILE_NOT_FOUND},
        {"missing file", sizeof(SHELLEXECUTEINFOW), u"open", missing.c_str(), nullptr,
         ERROR_FILE_NOT_FOUND},
        {"missing folder", sizeof(SHELLEXECUTEINFOW), u"open", missing_dir.c_str(), nullptr,
         ERROR_PATH_NOT_FOUND},
        {"other drive", sizeof(SHELLEXECUTEINFOW), u"open", u"Q:\\x", nullptr,
         ERROR_PATH_NOT_FOUND},
        {"missing directory", sizeof(SHELLEXECUTEINFOW), u"open", u"Z:\\bin\\true",
         missing_dir.c_str(), ERROR_PATH_NOT_FOUND},
        {"directory is a file", sizeof(SHELLEXECUTEINFOW), u"open", u"Z:\\bin\\true",
         a_file.c_str(), ERROR_DIRECTORY},
    };
    for (const boundary_case &c : cases)
    {
        SHELLEXECUTEINFOW sei = {};
        sei.cbSize = c.size;
        sei.fMask = SEE_MASK_NOCLOSEPROCESS;
        sei.lpVerb = c.verb;
        sei.lpFile = c.file;
        sei.lpDirectory = c.directory;
        SetLastError(0);
        EXPECT_FALSE(ShellExecuteExW(&sei)) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ((UINT_PTR)sei.hInstApp, c.error <= 32 ? c.error : 31u) << c.what;
        EXPECT_EQ(sei.hProcess, nullptr) << c.what;
    }
    SetLastError(0);
    EXPECT_FALSE(ShellExecuteExW(nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(ShellExecute, ProgramHandleComesBackWhenAskedFor)
{
    SHELLEXECUTEINFOW sei = {};
    sei.cbSize = sizeof(sei);
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NO_CONSOLE;
    sei.lpFile = u"false"; /* a bare name, found on PATH */
    ASSERT_TRUE(ShellExecuteExW(&sei)) << GetLastError();
    EXPECT_EQ((UINT_PTR)sei.hInstApp, 33u);
    ASSERT_NE(sei.hProcess, nullptr);
    EXPECT_EQ(WaitForSingleObject(sei.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(sei.hProcess, &code));
    EXPECT_EQ(code, 1u);
    CloseHandle(sei.hProcess);

    sei.fMask = SEE_MASK_NO_CONSOLE;
    sei.lpFile = u"Z:\\bin\\true";
    ASSERT_TRUE(ShellExecuteExW(&sei));
    EXPECT_EQ(sei.hProcess, nullptr);
}

} // namespace
