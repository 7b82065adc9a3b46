/* DOS wildcard matching and the file search over one directory. */
#include "files/files.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

using kelp::posix::dos_wildcard_match;
using kelp::posix::from_unix;
using kelp::posix::to_unix;
using kelp::test::temp_dir;

// Checks DOS wildcard matching twice: first as a pure function over pairs of pattern and name,
// then through FindFirstFileW, FindNextFileW and FindClose on real directories. The search tests
// fill a temp_dir, turn its path into a DOS path ending in a backslash and append each pattern to
// that. Tests about which names are found go through find_all, which walks a whole search and
// returns sorted names or the error. Tests about the record call FindFirstFileW themselves and
// read the first WIN32_FIND_DATAW.
TEST(Find, WildcardMatching)
{
    const struct
    {
        const char16_t *pattern, *name;
        bool match;
    } cases[] = {
        {u"*", u"anything.at.all", true},
        {u"*", u"", true},
        {u"*.*", u"noext", true},
        {u"*.*", u"a.b", true},
        {u"stem.*", u"stem", true},
        {u"stem.*", u"stem.exe", true},
        {u"stem.*", u"stem.tar.gz", true},
        {u"stem.*", u"stemx", false},
        {u"stem.*", u"xstem", false},
        {u"*.txt", u"Notes.TXT", true},
        {u"*.txt", u"notes.txt.bak", false},
        {u"*.txt", u"txt", false},
        {u"NOTES.TXT", u"notes.txt", true},
        {u"r?port", u"report", true},
        {u"r?port", u"rport", false},
        {u"r?port", u"reeport", false},
        {u"?", u"\U0001F600", true}, /* one character, two code units */
        {u"a*b*c", u"aXXbYYc", true},
        {u"a*b*c", u"aXXbYY", false},
        {u"*a*a*a*a*a*b", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {u"caf\u00c9*", u"caf\u00e9.txt", true}, /* case beyond ASCII */
        {u"\u0414\u043e\u043c", u"\u0434\u041e\u041c", true},
        {u"\U00010400", u"\U00010428", true}, /* and beyond the BMP */
        {u"\xdcff*", u"\xdcff.x", true},      /* bytes that are not UTF-8 */
        {u"\xdcff", u"\xdcfe", false},
        {u"", u"", true},
        {u"", u"x", false},
        /* '?' matches nothing where the name is at a '.' or at its end */
        {u"name?.txt", u"name.txt", true},
        {u"name?.txt", u"name1.txt", true},
        {u"name?.txt", u"name12.txt", false},
        {u"name??.txt", u"name.txt", true},
        {u"name??.txt", u"name1.txt", true},
        {u"nam??", u"nam", true},
        {u"nam??", u"name", true},
        {u"nam??", u"names", true},
        {u"nam??", u"namesx", false},
        {u"nam??", u"na", false},
        {u"?", u"", true},
        {u"a?b", u"ab", false},
        {u"a?b", u"axb", true},
        {u"a?*", u"a", true},
        {u"a?*.txt", u"a.txt", true},
        {u"?.txt", u".txt", true},
        /* a '.' with only wildcards after it also matches the end of the name */
        {u"name.*", u"name", true},
        {u"name.?", u"name", true},
        {u"name.??", u"name", true},
        {u"name.??", u"name.c", true},
        {u"name.??", u"name.cpp", false},
        {u"name.?*", u"name", true},
        {u"name.*?", u"name", true},
        {u"name.?", u"namex", false},
        {u"a.b.*", u"a.b", true},
        {u"*.?", u"noext", true},
        {u"name.x", u"name", false},
        {u"name.", u"name", false}, /* a plain name keeps its dot */
        /* "*." at the end: the names without a dot, and those ending in one */
        {u"*.", u"noext", true},
        {u"*.", u"x", true},
        {u"*.", u"a.b", false},
        {u"*.", u"dot.", true},
        {u"*.", u"a.b.", true},
        {u"*.", u".hidden", false},
        {u"n*.", u"noext", true},
        {u"n*.", u"other", false},
        {u"n*.", u"n.x", false},
        {u"a.*.", u"a.b", true},
        {u"a.*.", u"a.b.c", false},
        {u"**.", u"noext", true},
        {u"**.", u"a.b", false},
        {u"a*.*.", u"a.b", true},
        {u"a*.*.", u"ab", false},
        /* and "*" and "*.*" still match everything */
        {u"*.*", u"", true},
        {u"*.*", u".hidden", true},
        {u"*.*", u"dot.", true},
        {u"*", u"a.b.", true},
        {u"?*", u"", true},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    for (const auto &c : cases)
        EXPECT_EQ(dos_wildcard_match(c.pattern, c.name), c.match)
            << to_unix(c.pattern) << " ~ " << to_unix(c.name);
}

namespace
{

/* Every name that FindFirstFileW/FindNextFileW give for pattern, sorted, or the error. */
std::vector<std::string> find_all(const std::u16string &pattern, DWORD *error = nullptr)
{
    WIN32_FIND_DATAW data;
    std::vector<std::string> names;
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
    {
        // Written only on failure, so a caller that passes error must preset it. It is read before
        // any other call can replace the last error.
        if (error)
            *error = GetLastError();
        return names;
    }
    // FindFirstFileW has already put the first match in data, so it is stored before FindNextFileW
    // overwrites it.
    do
        names.push_back(to_unix(data.cFileName));
    while (FindNextFileW(h, &data));
    // FindNextFileW returns false at the end and on a failure alike; only the last error tells
    // them apart, and it must be read before FindClose can change it.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    // A directory is listed in no fixed order. Sorting is by byte, capitals first, so "Report.TXT"
    // comes before "a.b.c" in the expected lists.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(Find, NamesMatchingAPattern)
{
    temp_dir dir;
    for (const char *name : {"report", "report.exe", "Report.TXT", "other.txt", "a.b.c"})
        dir.file(name);
    // A directory is matched like a file; having no dot in its name, it also turns up for "*.".
    dir.mkdir("sub");
    const std::u16string base = kelp::posix::unix_to_dos_path(dir.path()) + u"\\";
    using names = std::vector<std::string>;
    // Compared as a whole and in sorted order, so a "." or ".." entry in the result would fail the
    // test.
    const names all = {"Report.TXT", "a.b.c", "other.txt", "report", "report.exe", "sub"};
    const struct
    {
        std::u16string pattern;
        names found;
    } cases[] = {
        {u"*", all},
        {u"*.*", all},
        {u"report.*", {"Report.TXT", "report", "report.exe"}},
        {u"REPORT.*", {"Report.TXT", "report", "report.exe"}},
        {u"report", {"report"}},
        {u"REPORT.EXE", {"report.exe"}},
        {u"*.txt", {"Report.TXT", "other.txt"}},
        {u"r?port*", {"Report.TXT", "report", "report.exe"}},
        {u"a.*", {"a.b.c"}},
        {u"s*", {"sub"}},
        {u"report?.exe", {"report.exe"}},
        {u"REP???", {"report"}},
        {u"report.??", {"report"}},
        {u"report.???", {"Report.TXT", "report", "report.exe"}},
        {u"*.", {"report", "sub"}},
        {u"r*.", {"report"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(find_all(base + c.pattern), c.found) << to_unix(c.pattern);
    /* The same through '/' and through the verbatim Unix form. */
    EXPECT_EQ(find_all(u"\\\\?\\unix" + from_unix(dir.path()) + u"/report.*"),
              (names{"Report.TXT", "report", "report.exe"}));
}

TEST(Find, MissesGiveTheWin32Errors)
{
    temp_dir dir;
    // A regular file, so that "file\*" asks for a search below something that is not a directory.
    dir.file("file");
    const std::u16string base = kelp::posix::unix_to_dos_path(dir.path()) + u"\\";
    // A last component that matches nothing gives ERROR_FILE_NOT_FOUND; a parent that is absent or
    // no directory gives ERROR_PATH_NOT_FOUND.
    const struct
    {
        std::u16string pattern;
        DWORD error;
    } cases[] = {
        {u"missing.*", ERROR_FILE_NOT_FOUND},  {u"x?", ERROR_FILE_NOT_FOUND},
        {u"missing\\*", ERROR_PATH_NOT_FOUND}, {u"file\\*", ERROR_PATH_NOT_FOUND},
        {u"", ERROR_FILE_NOT_FOUND},
    };
    for (const auto &c : cases)
    {
        // Reset for each row, so that a code left from the row before cannot pass for this one.
        DWORD error = 0;
        EXPECT_TRUE(find_all(base + c.pattern, &error).empty()) << to_unix(c.pattern);
        EXPECT_EQ(error, c.error) << to_unix(c.pattern);
    }
    /* A name in the root directory, spelled otherwise. */
    std::string top = dir.path().substr(1, dir.path().find('/', 1) - 1), upper = top;
    // For a path like /tmp/abc, find gives 4 and top is the 3 characters from index 1, "tmp";
    // upper becomes "TMP". The cast matters because toupper is undefined for negative char values.
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    // The result must carry the spelling on disk, not the one asked for.
    EXPECT_EQ(find_all(u"Z:\\" + from_unix(upper)), std::vector<std::string>{top});

    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(Find, TheRecordDescribesTheFile)
{
    temp_dir dir;
    dir.file("data.bin", std::string(1234, 'x'));
    // The leading dot and the mode without write bits are what the hidden and read-only attributes
    // are expected from below.
    dir.file(".dot", "", 0444);
    dir.mkdir("Folder");
    const std::u16string base = kelp::posix::unix_to_dos_path(dir.path()) + u"\\";
    WIN32_FIND_DATAW data;

    HANDLE h = FindFirstFileW((base + u"DATA.*").c_str(), &data);
    // Fatal, since the checks that follow would read a record that was not filled.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(data.cFileName), u"data.bin");
    // The whole value is compared, so an extra attribute bit fails too.
    EXPECT_EQ(data.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(data.nFileSizeLow, 1234u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    /* Written after 2020 (13223 * 10^14 100-ns units since 1601) and before 2100. */
    unsigned long long written = ((unsigned long long)data.ftLastWriteTime.dwHighDateTime << 32) |
                                 data.ftLastWriteTime.dwLowDateTime;
    // 2020 began 1577836800 s after 1970, and 1970 lies 11644473600 s after 1601: 13222310400 s in
    // all, times 10^7 units a second.
    EXPECT_GT(written, 132223104000000000ull);
    EXPECT_LT(written, 157469184000000000ull);
    FindClose(h);

    h = FindFirstFileW((base + u"fold*").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(data.cFileName), u"Folder");
    EXPECT_EQ(data.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);

    h = FindFirstFileW((base + u".dot").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes,
              (DWORD)(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    FindClose(h);
}

/* A link is described by its target; a dangling one is still found, as itself. Each is asked
 * both as a plain name (tried directly) and through a wildcard (from the listing). */
TEST(Find, LinksAreDescribedByTheirTargets)
{
    temp_dir dir;
    dir.file("data.bin", std::string(1234, 'x'));
    dir.mkdir("Folder");
    // The target is relative, so it resolves from the link's own directory and not from the
    // working directory of the test.
    ASSERT_EQ(symlink("data.bin", (dir.path() + "/to-data").c_str()), 0);
    ASSERT_EQ(symlink("Folder", (dir.path() + "/to-folder").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir.path() + "/dangling").c_str()), 0);
    const std::u16string base = kelp::posix::unix_to_dos_path(dir.path()) + u"\\";
    // The dangling link's size of 7 is the length of its target text, "missing"; the link to the
    // folder reports 0.
    const struct
    {
        const char16_t *pattern, *name;
        bool directory;
        DWORD size;
    } cases[] = {
        {u"to-data.*", u"to-data", false, 1234}, {u"TO-DATA*", u"to-data", false, 1234},
        {u"to-folder.*", u"to-folder", true, 0}, {u"to-f?lder", u"to-folder", true, 0},
        {u"dangling.*", u"dangling", false, 7},  {u"DANG*", u"dangling", false, 7},
    };
    for (const auto &c : cases)
    {
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW((base + c.pattern).c_str(), &data);
        // Fatal for the whole table: without a handle there is no record to check and nothing to
        // close.
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << to_unix(c.pattern);
        EXPECT_EQ(std::u16string(data.cFileName), c.name) << to_unix(c.pattern);
        EXPECT_EQ(!!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY), c.directory)
            << to_unix(c.pattern);
        EXPECT_EQ(data.nFileSizeLow, c.size) << to_unix(c.pattern);
        FindClose(h);
    }
}
