/* Files by name: attributes, handles that name files, and the final DOS names of handles. */
#include "files/files.h"
#include "run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kelp::posix::from_unix;
using kelp::posix::to_unix;
using kelp::test::temp_dir;

namespace
{

// The DOS spelling of an absolute Unix path. Lookups through it ignore case, unlike those through
// verbatim.
std::u16string dos(const std::string &unix_path)
{
    return kelp::posix::unix_to_dos_path(unix_path);
}

std::u16string verbatim(const std::string &unix_path)
{
    return u"\\\\?\\unix" + from_unix(unix_path);
}

// The default flag lets directories open as well as files; pass 0 to test without it. The caller
// closes the handle.
HANDLE open_name(const std::u16string &name, DWORD flags = FILE_FLAG_BACKUP_SEMANTICS)
{
    return CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

/* The final DOS name of what name opens, or "<error N>". */
std::string final_name(const std::u16string &name)
{
    HANDLE h = open_name(name);
    // A failed open gets a text of its own, "<open error N>", so a mismatch shows which of the two
    // steps went wrong.
    if (h == INVALID_HANDLE_VALUE)
        return "<open error " + std::to_string(GetLastError()) + ">";
    WCHAR buffer[1024];
    DWORD len = GetFinalPathNameByHandleW(h, buffer, 1024, 0);
    // A length of 1024 or more would be the size needed, not a name in the buffer, so it counts as
    // a failure like 0. The last error is read before CloseHandle, which could change it.
    std::string out =
        len && len < 1024 ? to_unix(buffer, len) : "<error " + std::to_string(GetLastError()) + ">";
    CloseHandle(h);
    return out;
}

/* Runs check where permissions apply: as root, in a child that has become nobody. 0 when it
 * passed, 1 when it failed, 2 when the child could not give up root. */
int unprivileged(bool (*check)(const std::string &), const std::string &arg)
{
    if (geteuid() != 0)
        return check(arg) ? 0 : 1;
    // Only the child gives up root. The test process keeps it and can still restore modes and
    // remove its files afterwards.
    pid_t pid = fork();
    if (pid == 0)
    {
        // The group goes first: once the user is no longer root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        // _exit skips the exit handlers and buffered output copied from the parent. The exit code
        // is all that comes back, so check has to return its verdict; an EXPECT failing in the
        // child would not reach the parent's results.
        _exit(check(arg) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and counts as a failed check.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

TEST(File, AttributesOfFilesAndDirectories)
{
    temp_dir dir;
    dir.file("plain.txt");
    dir.file("locked.txt", "", 0444);
    dir.file(".hidden");
    dir.mkdir("sub");
    // A file without write permission reads as read-only and a leading dot as hidden. DOS names
    // match in another case, and a directory may carry a trailing backslash. The comparison is
    // exact, so an extra attribute bit fails as well.
    const struct
    {
        std::string name;
        DWORD attributes;
    } cases[] = {
        {"plain.txt", FILE_ATTRIBUTE_ARCHIVE},
        {"PLAIN.TXT", FILE_ATTRIBUTE_ARCHIVE},
        {"locked.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
        {".hidden", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN},
        {"sub", FILE_ATTRIBUTE_DIRECTORY},
        {"Sub\\", FILE_ATTRIBUTE_DIRECTORY},
    };
    for (const auto &c : cases)
    {
        std::u16string name = dos(dir.path()) + u"\\" + from_unix(c.name);
        EXPECT_EQ(GetFileAttributesW(name.c_str()), c.attributes) << c.name;
    }
    EXPECT_EQ(GetFileAttributesW(verbatim(dir.path() + "/plain.txt").c_str()),
              (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    /* A verbatim name is exact: no case-insensitive lookup. */
    EXPECT_EQ(GetFileAttributesW(verbatim(dir.path() + "/PLAIN.TXT").c_str()),
              INVALID_FILE_ATTRIBUTES);
}

TEST(File, MissingNamesGiveTheWin32Errors)
{
    temp_dir dir;
    dir.file("file");
    // The two links point at each other, so resolving either one never reaches a file.
    symlink("loop-b", (dir.path() + "/loop-a").c_str());
    symlink("loop-a", (dir.path() + "/loop-b").c_str());
    // A missing last component is a missing file. A missing directory before it, or a plain file
    // used as one, is a missing path.
    const struct
    {
        std::string name;
        DWORD error;
    } cases[] = {
        {"missing", ERROR_FILE_NOT_FOUND},
        {"missing\\x", ERROR_PATH_NOT_FOUND},
        {"file\\x", ERROR_PATH_NOT_FOUND},
        {"loop-a", ERROR_CANT_RESOLVE_FILENAME},
    };
    for (const auto &c : cases)
    {
        std::u16string name = dos(dir.path()) + u"\\" + from_unix(c.name);
        // Cleared before each call, so an error left by an earlier one cannot pass for the
        // expected one.
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(name.c_str()), INVALID_FILE_ATTRIBUTES) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        SetLastError(0);
        EXPECT_EQ(open_name(name), INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(u"C:\\Windows"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST(File, DirectoriesOpenOnlyWithBackupSemantics)
{
    temp_dir dir;
    dir.file("file");
    // Without the backup flag a directory is refused with access denied, although it exists and
    // can be read; the plain file further down opens with the same flags.
    HANDLE h = open_name(dos(dir.path()), 0);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    h = open_name(dos(dir.path()));
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    h = open_name(dos(dir.path() + "/file"), 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    /* Creating and writing are not what these handles are for. */
    h = CreateFileW(dos(dir.path() + "/new").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    // The refusal has to come before anything is created: CREATE_ALWAYS must leave no file behind.
    EXPECT_EQ(access((dir.path() + "/new").c_str(), F_OK), -1);
}

TEST(File, FinalNamesOfOpenedFiles)
{
    temp_dir dir;
    dir.file("Makefile");
    dir.file("with space/caf\xc3\xa9 \xe6\x97\xa5");
    dir.file("bad\xff\xfe/x");
    dir.file("target/real.txt");
    dir.symlink(dir.path() + "/target/real.txt", "link.txt");
    // This link's target is relative, while the one above is absolute; both have to resolve to the
    // same real file.
    dir.symlink("target", "dirlink");
    /* Opening a FIFO for reading would wait for a writer. */
    ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0644), 0);
    // The expected names are built on dir.path(), so that path must not itself pass through a
    // symlink, which the final name would resolve.
    const std::string base = to_unix(u"\\\\?\\" + dos(dir.path()));
    const struct
    {
        std::u16string name;
        // What follows base in the result; empty for the temporary directory itself.
        std::string final_name;
    } cases[] = {
        {dos(dir.path() + "/Makefile"), "\\Makefile"},
        /* the caller's spelling opens the file as it is spelled on disk */
        {dos(dir.path() + "/MAKEFILE"), "\\Makefile"},
        {dos(dir.path()), ""},
        {verbatim(dir.path() + "/with space/caf\xc3\xa9 \xe6\x97\xa5"),
         "\\with space\\caf\xc3\xa9 \xe6\x97\xa5"},
        {verbatim(dir.path() + "/bad\xff\xfe/x"), "\\bad\xff\xfe\\x"},
        {verbatim(dir.path() + "/bad\xff\xfe"), "\\bad\xff\xfe"},
        {verbatim(dir.path() + "/link.txt"), "\\target\\real.txt"},
        {dos(dir.path() + "/dirlink/REAL.TXT"), "\\target\\real.txt"},
        {verbatim(dir.path() + "/target/../Makefile"), "\\Makefile"},
        {dos(dir.path() + "/FIFO"), "\\fifo"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(final_name(c.name), base + c.final_name) << to_unix(c.name);
    // The root is the one name here that ends in a backslash; the temporary directory comes out
    // without one.
    EXPECT_EQ(final_name(verbatim("/")), "\\\\?\\Z:\\");
}

TEST(File, FinalNameLengthConventions)
{
    temp_dir dir;
    std::string file = dir.file("f.txt");
    const std::u16string expected = u"\\\\?\\" + dos(file);
    const DWORD len = (DWORD)expected.size();
    HANDLE h = open_name(verbatim(file));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Filled with '#' so that a missing NUL shows: the strings read back from the buffer would run
    // on into the filler.
    std::vector<WCHAR> buffer(len + 8, u'#');

    EXPECT_EQ(GetFinalPathNameByHandleW(h, buffer.data(), len + 1, 0), len); /* exact fit */
    EXPECT_EQ(std::u16string(buffer.data()), expected);
    // One unit too few for the NUL. The result is then the size needed, NUL included, so a result
    // not below the size passed in means that the name did not fit.
    EXPECT_EQ(GetFinalPathNameByHandleW(h, buffer.data(), len, 0), len + 1);
    EXPECT_EQ(GetFinalPathNameByHandleW(h, nullptr, 0, 0), len + 1);
    // VOLUME_NAME_NONE drops the six units of "\\?\Z:", so the length shrinks by 6 and the name
    // begins at the backslash after the drive.
    EXPECT_EQ(GetFinalPathNameByHandleW(h, buffer.data(), len + 8, VOLUME_NAME_NONE), len - 6);
    EXPECT_EQ(std::u16string(buffer.data()), expected.substr(6));
    // The NT form of the name is refused outright, with 0 and an error, rather than answered in
    // another form.
    EXPECT_EQ(GetFinalPathNameByHandleW(h, buffer.data(), len + 8, VOLUME_NAME_NT), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    CloseHandle(h);
    EXPECT_EQ(GetFinalPathNameByHandleW(INVALID_HANDLE_VALUE, buffer.data(), len + 8, 0), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(File, FinalNameFailsRatherThanNameAnotherFile)
{
    temp_dir dir;
    /* No DOS name says "a\b" as one component: it would be the file b in a directory a. */
    dir.file("a\\b");
    // The wrong candidate really exists, so a final name that mixed the two up would open this
    // file. Error 3 is ERROR_PATH_NOT_FOUND.
    dir.file("a/b");
    EXPECT_EQ(final_name(verbatim(dir.path() + "/a\\b")), "<error 3>");

    std::string gone = dir.file("gone");
    HANDLE h = open_name(verbatim(gone));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(unlink(gone.c_str()), 0);
    // Linux shows the path of an open file that was unlinked with " (deleted)" added. A real file
    // of that name exists here, so finding something at the shown path does not prove that it is
    // the open file.
    dir.file("gone (deleted)");
    WCHAR buffer[1024];
    EXPECT_EQ(GetFinalPathNameByHandleW(h, buffer, 1024, 0), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    CloseHandle(h);
}

TEST(File, FinalNameFollowsAFileMovedSinceItWasOpened)
{
    /* The name it was opened by now leads to another file: the final name is where the open
     * file is now. */
    temp_dir dir;
    std::string old_name = dir.file("old.txt");
    HANDLE h = open_name(verbatim(old_name));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(rename(old_name.c_str(), (dir.path() + "/new.txt").c_str()), 0);
    // A new file takes the old name, so a name remembered from the open would still lead
    // somewhere, but to the wrong file.
    dir.file("old.txt");
    WCHAR buffer[1024];
    DWORD len = GetFinalPathNameByHandleW(h, buffer, 1024, 0);
    ASSERT_TRUE(len && len < 1024) << GetLastError();
    EXPECT_EQ(to_unix(buffer, len), to_unix(u"\\\\?\\" + dos(dir.path() + "/new.txt")));
    CloseHandle(h);
}

/* A \\?\unix name is the Unix file exactly as written, for whichever service is asked. */
TEST(File, BinaryTypeFindsTheFileTheOtherServicesFind)
{
    temp_dir dir;
    std::string prog =
        dir.file("u/prog", kelp::test::read_file(kelp::test::helper("report")), 0755);
    // The wrong case is tried in the last component and in a directory before it: a verbatim name
    // must fail for both, a DOS name must find the file for both.
    const struct
    {
        std::u16string name;
        bool found;
    } cases[] = {
        {verbatim(prog), true},
        {verbatim(dir.path() + "/u/PROG"), false},
        {verbatim(dir.path() + "/U/prog"), false},
        {dos(dir.path() + "/u/PROG"), true},
        {dos(dir.path() + "/U/Prog"), true},
        {dos(dir.path() + "/u/missing"), false},
    };
    for (const auto &c : cases)
    {
        SetLastError(0);
        bool attributes = GetFileAttributesW(c.name.c_str()) != INVALID_FILE_ATTRIBUTES;
        // Saved at once, because the last error is cleared again before GetBinaryTypeW runs.
        DWORD attributes_error = GetLastError();
        // A value other than the expected type, so a call that succeeds without setting it is
        // caught.
        DWORD type = 0xdead;
        SetLastError(0);
        BOOL ok = GetBinaryTypeW(c.name.c_str(), &type);
        EXPECT_EQ(attributes, c.found) << to_unix(c.name);
        EXPECT_EQ(ok, c.found) << to_unix(c.name);
        // On success the type is compared. On failure the error has to equal the one
        // GetFileAttributesW gave for the same name; the services must agree, whatever the code
        // is.
        EXPECT_EQ(ok ? type : GetLastError(), ok ? (DWORD)SCS_64BIT_BINARY : attributes_error)
            << to_unix(c.name);
    }
}

TEST(File, PermissionDeniedIsACleanError)
{
    temp_dir dir;
    // Other users must be able to pass through the temporary directory, or the child would be
    // stopped here and never reach "closed".
    chmod(dir.path().c_str(), 0755);
    dir.file("closed/inside");
    chmod((dir.path() + "/closed").c_str(), 0);
    // Root is not held back by file modes, hence the detour through unprivileged. The lambda is
    // passed as a plain function pointer, so it cannot capture and gets the path as its argument.
    int result = unprivileged(
        [](const std::string &path)
        {
            std::u16string name = dos(path + "/closed/inside");
            // The file exists but cannot be reached, and the error has to say so instead of
            // reporting it as missing.
            if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES ||
                GetLastError() != ERROR_ACCESS_DENIED)
                return false;
            if (open_name(name) != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
                return false;
            /* Nor does a spelling that needs the directory listed get further. */
            name = dos(path + "/closed/INSIDE");
            // Finding "inside" from this spelling means listing the directory. A listing that is
            // refused must give access denied, not a name that was not found.
            return GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES &&
                   GetLastError() == ERROR_ACCESS_DENIED;
        },
        dir.path());
    // Restored before the skip below, which leaves the test, so that the directory can be entered
    // again for cleanup.
    chmod((dir.path() + "/closed").c_str(), 0755);
    if (result == 2)
        GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(result, 0);
}
