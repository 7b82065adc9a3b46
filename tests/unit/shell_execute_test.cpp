/*
 * ShellExecuteExW at its Win32 boundary: the request record's checks, the errors and the
 * hInstApp values a Windows caller sees, and the process handle it hands back.
 */
#include <windows.h>
#include <shellapi.h>

#include "files/files.h"
#include "shell/shell.h"

#include "run.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

/* hInstApp after a failure: the SE_ERR_* code of the error, the specific ones before the rule
 * that small codes stand for themselves. */
TEST(ShellExecute, InstanceValuesOfErrors)
{
    const std::pair<DWORD, UINT_PTR> cases[] = {
        {ERROR_FILE_NOT_FOUND, 2},    {ERROR_PATH_NOT_FOUND, 3},     {ERROR_ACCESS_DENIED, 5},
        {ERROR_NOT_ENOUGH_MEMORY, 8}, {ERROR_OUTOFMEMORY, 8},        {ERROR_BAD_FORMAT, 11},
        {ERROR_BAD_EXE_FORMAT, 11},   {ERROR_SHARING_VIOLATION, 26}, {ERROR_NO_ASSOCIATION, 31},
        {ERROR_DLL_NOT_FOUND, 32},    {ERROR_INVALID_PARAMETER, 31}, {ERROR_DIRECTORY, 31},
        {ERROR_DDE_FAIL, 29},         {ERROR_CANCELLED, 31},
    };
    for (const auto &[error, instance] : cases)
        EXPECT_EQ((UINT_PTR)kelp::posix::shell::instance_for_error(error), instance) << error;
}

/* Run where permissions apply: as root, in a child that has become nobody. The child's exit
 * code: 0 passed, 1 failed, 2 could not give up root. */
int unprivileged(const std::u16string &file)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        SHELLEXECUTEINFOW sei = {};
        sei.cbSize = sizeof(sei);
        sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NO_CONSOLE;
        sei.lpFile = file.c_str();
        SetLastError(0);
        bool refused = !ShellExecuteExW(&sei) && GetLastError() == ERROR_ACCESS_DENIED &&
                       (UINT_PTR)sei.hInstApp == 5;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

/* A program that we may not run, and a file in a folder that we may not search, are refused
 * (5): neither missing nor a document. */
TEST(ShellExecute, RefusalsAreAccessDenied)
{
    kelp::test::temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    /* An execute bit, but not for us: nobody is "other" to root's file, the owner is not. */
    std::string image =
        dir.file("image", kelp::test::read_file("/bin/true"), geteuid() == 0 ? 0744 : 0474);
    dir.file("closed/file.txt", "text\n");
    ASSERT_EQ(chmod((dir.path() + "/closed").c_str(), 0600), 0);
    for (const std::string &path : {image, dir.path() + "/closed/file.txt"})
    {
        int result = unprivileged(kelp::posix::unix_to_dos_path(path));
        if (result == 2)
            GTEST_SKIP() << "cannot become nobody here";
        EXPECT_EQ(result, 0) << path;
    }
    chmod((dir.path() + "/closed").c_str(), 0755);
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

/* A process keeps the MIME database of the folders it read; a request in another environment
 * reads the database of its own folders. Each folder gives *.kelpdoc a type of its own, whose
 * one application exits with a code of its own: a database kept past its folders would give
 * the second request the first type, which has no application there. */
TEST(ShellExecute, EachEnvironmentTypesWithItsOwnDatabase)
{
    kelp::test::temp_dir root;
    root.file("work/letter.kelpdoc", "hello\n");
    struct folder
    {
        const char *name, *type, *program;
        DWORD exit_code;
    } folders[] = {{"first", "application/x-kelp-first", "false", 1},
                   {"second", "application/x-kelp-second", "true", 0}};
    for (const folder &f : folders)
    {
        std::string dir = std::string(f.name) + "/";
        root.file(dir + "mime/globs2", std::string("50:") + f.type + ":*.kelpdoc\n");
        root.file(dir + "applications/" + f.name + ".desktop",
                  std::string("[Desktop Entry]\nType=Application\nName=") + f.name +
                      "\nExec=" + f.program + "\nMimeType=" + f.type + ";\n");
    }
    scoped_env env;
    env.set("XDG_DATA_HOME", (root.path() + "/home-data").c_str())
        .set("XDG_CONFIG_HOME", (root.path() + "/home-config").c_str())
        .set("XDG_CONFIG_DIRS", (root.path() + "/config").c_str())
        .set("XDG_CACHE_HOME", (root.path() + "/cache").c_str())
        .set("XDG_CURRENT_DESKTOP", nullptr);
    std::u16string file =
        u"\\\\?\\unix" + kelp::posix::from_unix(root.path() + "/work/letter.kelpdoc");
    for (const folder &f : {folders[0], folders[1], folders[0]})
    {
        env.set("XDG_DATA_DIRS", (root.path() + "/" + f.name).c_str());
        SHELLEXECUTEINFOW sei = {};
        sei.cbSize = sizeof(sei);
        sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NO_CONSOLE;
        sei.lpFile = file.c_str();
        ASSERT_TRUE(ShellExecuteExW(&sei)) << f.name << ": error " << GetLastError();
        ASSERT_EQ(WaitForSingleObject(sei.hProcess, INFINITE), WAIT_OBJECT_0);
        DWORD code = 99;
        EXPECT_TRUE(GetExitCodeProcess(sei.hProcess, &code));
        EXPECT_EQ(code, f.exit_code) << f.name;
        CloseHandle(sei.hProcess);
    }
}

} // namespace
