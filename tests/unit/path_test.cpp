/* DOS names on the Unix tree: full forms, the mapping both ways, case-insensitive lookup. */
#include "files/files.h"
#include "run.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <time.h>

#include <unistd.h>

using kelp::posix::dos_to_unix_path;
using kelp::posix::from_unix;
using kelp::posix::to_unix;
using kelp::posix::unix_to_dos_path;
using kelp::test::temp_dir;

namespace
{

/* resolve_case without the stat: 0 or the error of the miss. */
DWORD resolve_case(std::string &path)
{
    // The stat result is filled in by the real function and dropped here, since these tests
    // compare the returned error and the rewritten path.
    struct stat st;
    return kelp::posix::resolve_case(path, st);
}

/* Runs each test in a fresh temporary working directory; CWD in an expected full form stands
 * for its DOS name. */
class Path : public ::testing::Test
{
  protected:
    // The directory is read back with getcwd after the chdir rather than taken from dir_.path().
    // The two can differ where the temporary path runs through a symbolic link, and relative names
    // are resolved against the kernel's spelling.
    void SetUp() override
    {
        // With a null buffer the C library allocates the result, so the string is copied into the
        // member first and then freed.
        char *old = getcwd(nullptr, 0);
        saved_ = old;
        free(old);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        char *now = getcwd(nullptr, 0);
        cwd_ = now;
        free(now);
    }
    // Runs before the members are destroyed, so the process has left the temporary directory by
    // the time dir_ goes away. It also undoes a further chdir made inside a test.
    void TearDown() override { EXPECT_EQ(chdir(saved_.c_str()), 0); }

    std::u16string dos_cwd() const { return unix_to_dos_path(cwd_); }
    std::u16string expand(const std::u16string &s) const
    {
        // rfind with position 0 can match only at the start, so this is a prefix test: CWD\x
        // becomes the DOS form of cwd_ followed by \x, and a string without the prefix is returned
        // as it is.
        return s.rfind(u"CWD", 0) == 0 ? dos_cwd() + s.substr(3) : s;
    }

    temp_dir dir_;
    // saved_ is where TearDown goes back to; cwd_ is the Unix path that CWD stands for in the
    // expected values.
    std::string saved_, cwd_;
};

std::u16string full_path(const std::u16string &name)
{
    WCHAR buffer[1024];
    DWORD len = GetFullPathNameW(name.c_str(), 1024, buffer, nullptr);
    // Zero is a failure, and a result of 1024 or more is the size that would have been needed, in
    // which case the buffer holds no usable name. Building the string from the returned length
    // also checks that length against the expected text.
    return len && len < 1024 ? std::u16string(buffer, len) : u"<failed>";
}

std::string narrow(const std::u16string &s)
{
    // Converted to bytes so that a failed comparison prints readable text instead of a list of
    // UTF-16 units.
    return to_unix(s);
}

} // namespace

TEST_F(Path, FullPathNameFollowsTheWin32Rules)
{
    const struct
    {
        const char16_t *name, *full;
    } cases[] = {
        {u"C:\\a\\b", u"C:\\a\\b"},
        {u"C:/a/b", u"C:\\a\\b"},
        {u"C:\\a\\\\b", u"C:\\a\\b"},
        {u"C:\\a\\..\\..\\..\\b", u"C:\\b"},
        {u"C:\\a\\.\\b\\", u"C:\\a\\b\\"},
        {u"C:\\a\\b\\..", u"C:\\a"},
        {u"C:\\a\\b\\..\\", u"C:\\a\\"},
        {u"C:\\", u"C:\\"},
        {u"C:\\..x\\.b\\...", u"C:\\..x\\.b\\..."},
        {u"C:\\a/b\\", u"C:\\a\\b\\"},
        {u"C:\\..", u"C:\\"},
        {u"C:x", u"C:\\x"},
        {u"c:", u"C:\\"},
        {u"Z:x", u"CWD\\x"},
        {u"z:x\\..\\y", u"CWD\\y"},
        {u"Z:", u"CWD"},
        {u"\\x\\y", u"Z:\\x\\y"},
        {u"/usr/bin", u"Z:\\usr\\bin"},
        {u"\\", u"Z:\\"},
        {u"x\\y", u"CWD\\x\\y"},
        {u"x/y/", u"CWD\\x\\y\\"},
        {u".", u"CWD"},
        {u".\\", u"CWD\\"},
        {u"..\\..\\..\\..\\..\\..\\..\\..\\..\\..", u"Z:\\"},
        {u"name. ", u"CWD\\name. "},
        {u"\\\\server\\share\\a\\..\\..\\..", u"\\\\server\\share"},
        {u"//server/share/x/", u"\\\\server\\share\\x\\"},
        {u"\\\\.\\C:\\a\\..\\b", u"\\\\.\\C:\\b"},
        {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
        {u"\\\\?\\unix/tmp/a b/../c", u"\\\\?\\unix/tmp/a b/../c"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(narrow(full_path(c.name)), narrow(expand(c.full))) << narrow(c.name);
}

TEST_F(Path, FullPathNameReturnConventions)
{
    // The 15 characters need 16 units with the terminator, so sizes 16 and 15 lie on either side
    // of the limit.
    const std::u16string name = u"C:\\dir\\file.txt"; /* 15 characters */
    WCHAR buffer[32];
    LPWSTR part = nullptr;

    // On success the returned length leaves out the terminator; when the buffer is too small the
    // returned size includes it. Hence 15 here and 16 for the same name below.
    EXPECT_EQ(GetFullPathNameW(name.c_str(), 16, buffer, &part), 15u); /* exact fit */
    EXPECT_EQ(std::u16string(buffer), name);
    EXPECT_EQ(part, buffer + 7);
    EXPECT_EQ(GetFullPathNameW(name.c_str(), 15, buffer, &part), 16u); /* needs the NUL too */
    EXPECT_EQ(GetFullPathNameW(name.c_str(), 0, nullptr, nullptr), 16u);

    // Preset to a non-null value, so that the null expected below must have been written by the
    // call: a name ending in a separator has no file part.
    part = buffer;
    EXPECT_EQ(GetFullPathNameW(u"C:\\dir\\", 32, buffer, &part), 7u);
    EXPECT_EQ(part, nullptr);
    part = buffer;
    EXPECT_EQ(GetFullPathNameW(u"C:\\", 32, buffer, &part), 3u);
    EXPECT_EQ(part, nullptr);

    // The last error is cleared before each failing call, so a value left by an earlier one cannot
    // satisfy the check.
    SetLastError(0);
    EXPECT_EQ(GetFullPathNameW(u"", 32, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    SetLastError(0);
    EXPECT_EQ(GetFullPathNameW(nullptr, 32, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Path, CurrentDirectoryIsTheUnixOneOnZ)
{
    WCHAR buffer[1024];
    // Built by hand instead of with unix_to_dos_path, so that the function under test is not
    // compared with the mapping it may share.
    std::u16string expected = u"Z:" + from_unix(cwd_);
    for (auto &c : expected)
        if (c == '/')
            c = '\\';
    DWORD len = (DWORD)expected.size();
    EXPECT_EQ(GetCurrentDirectoryW(1024, buffer), len);
    EXPECT_EQ(std::u16string(buffer), expected);
    // len + 1 units are the exact fit. With len units the terminator has no room, and the call
    // returns the size needed, len + 1, just as it does for a size of zero.
    EXPECT_EQ(GetCurrentDirectoryW(len + 1, buffer), len);
    EXPECT_EQ(GetCurrentDirectoryW(len, buffer), len + 1);
    EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), len + 1);
}

TEST_F(Path, DosNamesMapOntoUnixPaths)
{
    const struct
    {
        const char16_t *dos;
        std::string unix_path;
    } cases[] = {
        {u"Z:\\a\\b", "/a/b"},
        {u"z:/a//b/", "/a/b/"},
        {u"Z:\\", "/"},
        {u"\\usr\\.\\bin\\..\\lib", "/usr/lib"},
        {u"rel\\x", "CWD/rel/x"},
        {u"\\\\?\\unix/a b/../c\\d", "/a b/../c\\d"},
        {u"\\\\?\\Z:\\x\\y", "/x/y"},
        {u"\\\\?\\Z:", "/"},
        {u"Z:\\caf\xdce9\\\xdcff", "/caf\xe9/\xff"},
        {u"Z:\\caf\u00e9", "/caf\xc3\xa9"},
    };
    for (const auto &c : cases)
    {
        std::string out;
        // As in the DOS expectations, a leading CWD is replaced, here by the Unix path itself.
        std::string expected =
            c.unix_path.rfind("CWD", 0) == 0 ? cwd_ + c.unix_path.substr(3) : c.unix_path;
        EXPECT_EQ(dos_to_unix_path(c.dos, out), 0u) << narrow(c.dos);
        EXPECT_EQ(out, expected) << narrow(c.dos);
    }
}

TEST_F(Path, NamesOutsideDriveZAreNotMapped)
{
    for (const char16_t *dos :
         {u"C:\\x", u"c:x", u"\\\\server\\share\\x", u"\\\\?\\C:\\x", u"\\\\?\\UNC\\server\\share",
          u"\\\\.\\pipe\\x", u"\\\\?\\unix", u""})
    {
        // Given a value beforehand to show that a refused name leaves the output argument alone.
        std::string out = "unchanged";
        EXPECT_EQ(dos_to_unix_path(dos, out), (DWORD)ERROR_PATH_NOT_FOUND) << narrow(dos);
        EXPECT_EQ(out, "unchanged") << narrow(dos);
    }
}

TEST(PathMapping, UnixPathsMapOntoDriveZ)
{
    EXPECT_EQ(unix_to_dos_path("/usr/bin"), u"Z:\\usr\\bin");
    EXPECT_EQ(unix_to_dos_path("/"), u"Z:\\");
    // E9 at the end of the string starts no complete UTF-8 sequence, so it becomes the lone unit
    // U+DCE9.
    EXPECT_EQ(unix_to_dos_path("/caf\xe9"), u"Z:\\caf\xdce9");
    /* The round trip keeps bytes that are not UTF-8. */
    std::string back;
    ASSERT_EQ(dos_to_unix_path(unix_to_dos_path("/x/\xff\xfe/y").c_str(), back), 0u);
    EXPECT_EQ(back, "/x/\xff\xfe/y");
}

TEST_F(Path, ResolveCaseFindsTheSpellingOnDisk)
{
    // exact and EXACT must be able to exist side by side, so the temporary directory has to be on
    // a case-sensitive file system. With both present, the spelling asked for has to win over a
    // match that differs in case.
    dir_.file("Makefile");
    dir_.file("Sub Dir/Inner.TXT");
    dir_.file("caf\xc3\xa9/\xc3\x89T\xc3\x89");
    dir_.file("bad\xff/X");
    dir_.file("exact");
    dir_.file("EXACT");
    // A .. in the middle stays in the result: sub dir/../MAKEFILE gives Sub Dir/../Makefile. In
    // BAD\xff the letters are matched without regard to case and the stray byte is matched as
    // itself.
    const struct
    {
        std::string asked, found;
    } cases[] = {
        {"Makefile", "Makefile"},
        {"MAKEFILE", "Makefile"},
        {"sub dir/inner.txt", "Sub Dir/Inner.TXT"},
        {"SUB DIR/", "Sub Dir/"},
        {"sub dir/../MAKEFILE", "Sub Dir/../Makefile"},
        {"CAF\xc3\x89/\xc3\xa9t\xc3\xa9", "caf\xc3\xa9/\xc3\x89T\xc3\x89"}, /* beyond ASCII */
        {"BAD\xff/x", "bad\xff/X"},
        {"exact", "exact"},
        {"EXACT", "EXACT"},
    };
    for (const auto &c : cases)
    {
        std::string path = dir_.path() + "/" + c.asked;
        EXPECT_EQ(resolve_case(path), 0u) << c.asked;
        EXPECT_EQ(path, dir_.path() + "/" + c.found);
    }
}

TEST_F(Path, ResolveCaseMissesWithTheWin32Errors)
{
    dir_.file("file");
    dir_.mkdir("dir");
    // The error tells which component missed: the last one gives ERROR_FILE_NOT_FOUND, an earlier
    // one that is missing or is not a directory gives ERROR_PATH_NOT_FOUND.
    const struct
    {
        std::string asked;
        DWORD error;
    } cases[] = {
        {"missing", ERROR_FILE_NOT_FOUND},
        {"DIR/missing", ERROR_FILE_NOT_FOUND},
        {"missing/x", ERROR_PATH_NOT_FOUND},
        {"FILE/x", ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases)
    {
        std::string path = dir_.path() + "/" + c.asked, asked = path;
        EXPECT_EQ(resolve_case(path), c.error) << c.asked;
        // A miss leaves the path as it was given, even where part of it was found: DIR/missing
        // keeps DIR although dir exists.
        EXPECT_EQ(path, asked);
    }
}

TEST_F(Path, ResolveCaseSeesNamesAddedAfterAScan)
{
    dir_.file("First");
    std::string path = dir_.path() + "/FIRST";
    ASSERT_EQ(resolve_case(path), 0u); /* the directory is now listed */
    // Each file is created after the previous lookup and asked for in another case (Added0 as
    // added0), so neither a plain stat of the name nor an outdated listing can answer.
    for (int i = 0; i < 3; i++)
    {
        std::string name = "Added" + std::to_string(i);
        dir_.file(name);
        path = dir_.path() + "/added" + std::to_string(i);
        EXPECT_EQ(resolve_case(path), 0u) << name;
        EXPECT_EQ(path, dir_.path() + "/" + name);
    }
}

/* Once a directory that anyone may search is listed, a name missing from it in its exact
 * spelling is answered from the listing: with what the stat of the name and the walk would
 * give, a name added since included. */
TEST_F(Path, ResolveCaseAnswersFromAHeldListingAsTheWalkWould)
{
    std::string bin = dir_.mkdir("bin");
    // Set explicitly, because the mode a new directory gets depends on how it is created and on
    // the umask; 0755 lets everyone search it.
    ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
    dir_.file("bin/Tool.EXE");
    dir_.file("bin/exact");
    dir_.mkdir("bin/Sub");
    dir_.file("bin/Sub/Inner");
    /* Past the tick of the coarse clock that stamps file times: a listing made in the tick of
     * the last change is never trusted again. */
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    std::string path = bin + "/TOOL.exe";
    ASSERT_EQ(resolve_case(path), 0u); /* bin is now listed */
    // One byte longer than a file name may be, which has to be reported as its own error and not
    // as a missing file.
    const std::string too_long(NAME_MAX + 1, 'x');
    const struct
    {
        std::string asked, found; /* below bin; found "" for a miss */
        DWORD error;
    } cases[] = {
        {"tool.COM", "", ERROR_FILE_NOT_FOUND},
        {"tool.exe", "Tool.EXE", 0},
        {"exact", "exact", 0},
        {"EXACT", "exact", 0},
        {"SUB", "Sub", 0},
        {"sub/", "Sub/", 0},
        {"sub/INNER", "Sub/Inner", 0},
        {".", ".", 0},
        {"..", "..", 0},
        {too_long, "", ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto &c : cases)
    {
        path = bin + "/" + c.asked;
        EXPECT_EQ(resolve_case(path), c.error) << c.asked;
        // An empty found marks a miss, for which the path must still be the one asked for.
        EXPECT_EQ(path, bin + "/" + (c.found.empty() ? c.asked : c.found)) << c.asked;
    }
    // The lookups above have used the listing of bin; a file added now must still be found under
    // another case.
    dir_.file("bin/Later");
    path = bin + "/LATER";
    EXPECT_EQ(resolve_case(path), 0u);
    EXPECT_EQ(path, bin + "/Later");
}

/* In /x/a\b no DOS name says the current directory: read as Z:\x\a\b it would make a
 * relative name point below /x/a/b, a directory that anyone may have made. Every name that
 * needs the current directory fails; the others still work. */
TEST_F(Path, NamesThatNeedAnUnsayableCurrentDirectoryFail)
{
    // The decoy: reading the backslash in the directory name as a separator would lead to a/b,
    // where foo does exist.
    dir_.file("a/b/foo");
    // This is one directory whose name contains a backslash, a sibling of the directory a.
    std::string odd = dir_.mkdir("a\\b");
    ASSERT_EQ(chdir(odd.c_str()), 0);

    WCHAR buffer[1024];
    SetLastError(0);
    EXPECT_EQ(GetCurrentDirectoryW(1024, buffer), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    // The size query fails as well, with 0, since there is no name whose length could be given.
    EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), 0u);

    // \tmp and /tmp fail because they leave out the drive, which has to come from the current
    // directory. Names that state Z: and a root do not need it. C:foo gets a full form from the
    // root of C, but an empty unix_path since that drive has no Unix counterpart.
    const struct
    {
        const char16_t *name;
        const char16_t *full; /* nullptr: fails with ERROR_PATH_NOT_FOUND */
        std::string unix_path;
    } cases[] = {
        {u"foo", nullptr, ""},
        {u".\\foo", nullptr, ""},
        {u".", nullptr, ""},
        {u"..\\a\\b\\foo", nullptr, ""},
        {u"Z:foo", nullptr, ""},
        {u"z:", nullptr, ""},
        {u"\\tmp", nullptr, ""},
        {u"/tmp", nullptr, ""},
        {u"Z:\\tmp\\x", u"Z:\\tmp\\x", "/tmp/x"},
        {u"Z:/tmp/", u"Z:\\tmp\\", "/tmp/"},
        {u"\\\\?\\unix/tmp", u"\\\\?\\unix/tmp", "/tmp"},
        {u"\\\\?\\Z:\\tmp", u"\\\\?\\Z:\\tmp", "/tmp"},
        {u"C:foo", u"C:\\foo", ""},
        {u"C:\\foo", u"C:\\foo", ""},
        {u"\\\\server\\share\\x", u"\\\\server\\share\\x", ""},
    };
    for (const auto &c : cases)
    {
        SetLastError(0);
        EXPECT_EQ(narrow(full_path(c.name)), c.full ? narrow(c.full) : "<failed>")
            << narrow(c.name);
        if (!c.full)
        {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND) << narrow(c.name);
        }
        // Fresh for each name, so after a refusal it must still be empty, which is also what
        // unix_path holds for those cases.
        std::string out;
        EXPECT_EQ(dos_to_unix_path(c.name, out),
                  c.unix_path.empty() ? (DWORD)ERROR_PATH_NOT_FOUND : 0u)
            << narrow(c.name);
        EXPECT_EQ(out, c.unix_path) << narrow(c.name);
    }
    // Either call would succeed if the name were looked up in a/b, where the decoy lies.
    EXPECT_EQ(GetFileAttributesW(u"foo"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(u"Z:foo"), INVALID_FILE_ATTRIBUTES);
}

/* locate_file is the one resolver of names given to the services: \\?\unix names exactly,
 * relative names below a base directory when there is one (shell execution's lpDirectory),
 * every miss with the error that says where it is. */
TEST_F(Path, LocateFileFindsNamesAndSaysWhereTheyMiss)
{
    dir_.file("Base/Sub/Doc.TXT");
    dir_.file("odd\\dir/Note");
    dir_.file("here.txt");
    const std::string base = dir_.path() + "/Base", odd = dir_.path() + "/odd\\dir";
    const std::u16string verbatim = u"\\\\?\\unix" + from_unix(dir_.path());
    // With a base, ..\HERE.TXT climbs from Base to the test directory, and the result no longer
    // contains the .. part. A verbatim name ignores the base, and so does C:\x, which fails even
    // though a base is given.
    const struct
    {
        std::u16string name;
        std::string base, found; /* found: relative to the test directory */
        DWORD error;
    } cases[] = {
        {u"sub\\doc.txt", base, "Base/Sub/Doc.TXT", 0},
        {u"SUB/./DOC.TXT", base, "Base/Sub/Doc.TXT", 0},
        {u"..\\HERE.TXT", base, "here.txt", 0},
        {u"note", odd, "odd\\dir/Note", 0}, /* the base is a Unix name, backslash and all */
        {u"here.txt", "", "here.txt", 0},   /* no base: the current directory */
        {verbatim + u"/here.txt", base, "here.txt", 0},
        {u"sub\\missing", base, "", ERROR_FILE_NOT_FOUND},
        {u"missing\\doc.txt", base, "", ERROR_PATH_NOT_FOUND},
        {verbatim + u"/HERE.TXT", "", "", ERROR_FILE_NOT_FOUND}, /* exact: no case folding */
        {verbatim + u"/missing/x", "", "", ERROR_PATH_NOT_FOUND},
        {verbatim + u"/here.txt/x", "", "", ERROR_PATH_NOT_FOUND},
        {u"C:\\x", base, "", ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases)
    {
        // On an error the caller's path must keep this value; on success it is replaced by the
        // absolute path in the spelling on disk.
        std::string path = "unchanged";
        struct stat st;
        EXPECT_EQ(kelp::posix::locate_file(c.name.c_str(), path, st, c.base), c.error)
            << narrow(c.name.c_str());
        EXPECT_EQ(path, c.error ? "unchanged" : dir_.path() + "/" + c.found)
            << narrow(c.name.c_str());
    }
    std::string path;
    struct stat st;
    // A null name is reported as a bad argument, not as a file that was not found. The base is
    // left to its default here.
    EXPECT_EQ(kelp::posix::locate_file(nullptr, path, st), (DWORD)ERROR_INVALID_PARAMETER);
}
