/*
 * The shared-mime-info reader: glob precedence, folders of different importance, aliases and
 * the subclass hierarchy, and the type of files on disk.
 */
#include "xdg/mime_database.h"
#include "files/files.h"

#include "run.h"

#include <gtest/gtest.h>

using kelp::posix::xdg::mime_database;

namespace
{

// One row: a whole globs2 text, a file name, and the one type that type_for_name must give for it.
struct glob_case
{
    // Lines of "weight:type:pattern", with optional flags after a further colon. Their order
    // matters, since between equal suffixes of equal weight the line read first wins.
    const char *globs;
    const char *name;
    const char *type; /* "" for no match */
};

// Several rows set two rules against each other, so that only the right precedence passes. For
// q.ab, "*b" has weight 80 but fits one character, while "*.ab" has weight 50 and fits three, so
// x-test/low must win. The two a.C rows hold the same patterns in both orders, to show that the
// case-sensitive match does not depend on being read first.
const glob_case glob_cases[] = {
    {"50:text/plain:*.txt\n", "notes.txt", "text/plain"},
    {"50:text/plain:*.txt\n", "NOTES.TXT", "text/plain"},
    {"50:image/png:*.png\n", "photo.PNG", "image/png"},
    {"50:text/plain:*.txt\n", "notes.txt.bak", ""},
    {"50:text/plain:*.txt\n", "txt", ""},
    /* case-sensitive patterns */
    {"50:text/x-c++src:*.C:cs\n50:text/x-csrc:*.c\n", "a.C", "text/x-c++src"},
    {"50:text/x-csrc:*.c\n50:text/x-c++src:*.C:cs\n", "a.C", "text/x-c++src"},
    {"50:text/x-c++src:*.C:cs\n50:text/x-csrc:*.c\n", "a.c", "text/x-csrc"},
    {"50:text/x-c++src:*.C:cs\n", "a.c", ""},
    {"50:text/x-c++src:*.C:cs,future\n", "a.C", "text/x-c++src"},
    /* a literal name beats every glob, whatever its weight */
    {"90:text/x-other:Make*\n10:text/x-makefile:Makefile\n", "Makefile", "text/x-makefile"},
    {"50:text/x-makefile:makefile\n", "MAKEFILE", "text/x-makefile"},
    /* the longest suffix wins, whatever its weight; then the higher weight */
    {"50:application/gzip:*.gz\n50:application/x-compressed-tar:*.tar.gz\n", "a.tar.gz",
     "application/x-compressed-tar"},
    {"80:x-test/high:*b\n50:x-test/low:*.ab\n", "q.ab", "x-test/low"},
    {"40:x-test/light:*.ab\n60:x-test/heavy:*.ab\n", "q.ab", "x-test/heavy"},
    {"50:x-test/first:*.dup\n50:x-test/second:*.dup\n", "a.dup", "x-test/first"},
    /* other globs only where no suffix fits */
    {"90:text/x-readme:README*\n50:text/markdown:*.md\n", "README.md", "text/markdown"},
    /* patterns other than suffixes */
    {"50:text/x-readme:README*\n", "readme.md", "text/x-readme"},
    {"50:text/x-log:*.[0-9]\n", "syslog.1", "text/x-log"},
    {"50:text/x-log:*.[0-9]\n", "syslog.x", ""},
    /* whole UTF-8 characters, whatever the locale of the process */
    {"50:x-test/one:*.t?t\n", "a.t\u00e9t", "x-test/one"},
    {"50:x-test/fold:*.\u00e9[0-9]\n", "A.\u00c91", "x-test/fold"},
    {"50:x-test/fold:*.\u00e9[0-9]:cs\n", "A.\u00c91", ""},
    /* malformed lines are skipped, the rest still applies */
    {"junk\n50:\n101:x-test/big:*.q\nabc:x-test/a:*.q\n50:notatype:*.q\n50:x-test/ok:*.q\n", "a.q",
     "x-test/ok"},
    {"# comment\n\n50:x-test/cr:*.cr\r\n", "a.cr", "x-test/cr"},
    {"50:x-test/empty:\n", "", ""},
};

TEST(MimeGlobs, MatchTable)
{
    for (const glob_case &c : glob_cases)
    {
        // A new database for each row, because add_globs2 adds to what was loaded before and
        // earlier rows would otherwise win ties.
        mime_database db;
        db.add_globs2(c.globs);
        EXPECT_EQ(db.type_for_name(c.name), c.type) << c.globs << "name: " << c.name;
    }
}

/* Every type that the name's globs give, in the order that content sniffing tries them. */
TEST(MimeGlobs, CandidatesTable)
{
    using types = std::vector<std::string>;
    // Like glob_case, but for types_for_name, which gives the full list instead of the best match.
    // An empty list stands for no match.
    struct candidates_case
    {
        const char *globs, *name;
        // Compared as a vector, so the order counts as much as the contents.
        types expected;
    };
    // The suffix, literal and other globs are tried as separate stages, and only the first stage
    // that fits gives candidates. For q.ab the suffix *.ab fits, so q* is left out in spite of its
    // weight of 90. For q.bb no suffix fits, so both q* and *.[ab]b are listed, 90 before 10.
    const candidates_case cases[] = {
        /* every weight, the heaviest first */
        {"50:text/plain:*.asc\n10:application/pgp-keys:*.asc\n10:application/pgp-signature:*.asc\n",
         "key.asc",
         {"text/plain", "application/pgp-keys", "application/pgp-signature"}},
        {"40:x-test/light:*.x\n60:x-test/heavy:*.x\n50:x-test/middle:*.x\n",
         "a.x",
         {"x-test/heavy", "x-test/middle", "x-test/light"}},
        /* one type through several globs is one candidate */
        {"50:x-test/one:*.x\n20:x-test/one:*.X:cs\n", "a.X", {"x-test/one"}},
        /* a shorter suffix is no candidate beside a longer one */
        {"50:application/gzip:*.gz\n50:application/x-compressed-tar:*.tar.gz\n",
         "a.tar.gz",
         {"application/x-compressed-tar"}},
        /* the case-sensitive and the other suffixes of a name are candidates alike */
        {"40:x-test/cs:*.EF:cs\n60:x-test/ci:*.ef\n", "x.EF", {"x-test/ci", "x-test/cs"}},
        {"40:x-test/cs:*.EF:cs\n60:x-test/ci:*.ef\n", "x.ef", {"x-test/ci"}},
        /* equal weights: the case-sensitive pattern first, then the order read */
        {"50:text/x-csrc:*.c\n50:text/x-c++src:*.C:cs\n", "a.C", {"text/x-c++src", "text/x-csrc"}},
        /* a literal name leaves out the globs, other globs need a name no suffix fits */
        {"50:x-test/lit:lit.ab\n90:x-test/sfx:*.ab\n", "lit.ab", {"x-test/lit"}},
        {"90:x-test/pat:q*\n10:x-test/sfx:*.ab\n", "q.ab", {"x-test/sfx"}},
        {"90:x-test/pat:q*\n10:x-test/pat2:*.[ab]b\n10:x-test/sfx:*.ab\n",
         "q.bb",
         {"x-test/pat", "x-test/pat2"}},
        {"50:x-test/sfx:*.ab\n", "q.cd", {}},
    };
    for (const candidates_case &c : cases)
    {
        mime_database db;
        db.add_globs2(c.globs);
        EXPECT_EQ(db.types_for_name(c.name), c.expected) << c.globs << "name: " << c.name;
    }
}

TEST(MimeGlobs, MoreImportantFolderWinsTies)
{
    mime_database db;
    db.add_globs2("50:x-test/user:*.dup\n");
    // Each add_globs2 call stands for one folder, the most important first. Both .dup lines have
    // the same suffix and weight, so only the order of the calls can decide. The .heavy line shows
    // that a later folder still adds patterns of its own.
    db.add_globs2("50:x-test/system:*.dup\n60:x-test/system-heavy:*.heavy\n");
    EXPECT_EQ(db.type_for_name("a.dup"), "x-test/user");
    EXPECT_EQ(db.type_for_name("a.heavy"), "x-test/system-heavy");
}

TEST(MimeGlobs, NoGlobsDropsLessImportantFolders)
{
    mime_database db;
    // __NOGLOBS__ in the place of a pattern discards the globs that later calls give for that
    // type, here *.foo. It acts on that type alone: image/x-bar keeps its patterns from both
    // folders, which the .bar and .bar2 checks confirm.
    db.add_globs2("50:image/x-foo:__NOGLOBS__\n50:image/x-bar:*.bar\n");
    db.add_globs2("50:image/x-foo:*.foo\n50:image/x-bar:*.bar2\n");
    EXPECT_EQ(db.type_for_name("a.foo"), "");
    EXPECT_EQ(db.type_for_name("a.bar"), "image/x-bar");
    EXPECT_EQ(db.type_for_name("a.bar2"), "image/x-bar");
}

// The expected list starts with the type itself under its canonical name, followed by its
// ancestors, nearest first.
struct parents_case
{
    const char *type;
    std::vector<std::string> expected;
};

TEST(MimeHierarchy, ParentsTable)
{
    mime_database db;
    // The line "broken" has no second word and must be skipped without losing the alias after it.
    db.add_aliases("application/x-old application/new\nbroken\ntext/x-c text/x-csrc\n");
    // The last two lines make a cycle on purpose: walking up from loop-a has to stop once it comes
    // back to a type already listed.
    db.add_subclasses("application/new application/xml\napplication/xml text/x-markup\n"
                      "text/x-csrc text/x-generic\nx-test/loop-a x-test/loop-b\n"
                      "x-test/loop-b x-test/loop-a\n");
    // Some parents are implied, with no subclass line. A text type ends in text/plain and then
    // application/octet-stream; other types get only the latter, and inode/ and x-scheme-handler/
    // types get neither. So text/x-c becomes text/x-csrc by its alias, takes text/x-generic from
    // the subclasses, then gains the two implied parents.
    const parents_case cases[] = {
        {"text/plain", {"text/plain", "application/octet-stream"}},
        {"text/x-c", {"text/x-csrc", "text/x-generic", "text/plain", "application/octet-stream"}},
        {"application/x-old",
         {"application/new", "application/xml", "text/x-markup", "text/plain",
          "application/octet-stream"}},
        {"image/png", {"image/png", "application/octet-stream"}},
        {"application/octet-stream", {"application/octet-stream"}},
        {"inode/directory", {"inode/directory"}},
        {"x-scheme-handler/https", {"x-scheme-handler/https"}},
        {"x-test/loop-a", {"x-test/loop-a", "x-test/loop-b", "application/octet-stream"}},
    };
    for (const parents_case &c : cases)
        EXPECT_EQ(db.with_parents(c.type), c.expected) << c.type;
}

TEST(MimeHierarchy, MoreImportantAliasWins)
{
    mime_database db;
    db.add_aliases("x-test/alias x-test/user\n");
    // The alias is already taken by the first call, so this second meaning is ignored. A name that
    // is no alias comes back unchanged from unalias.
    db.add_aliases("x-test/alias x-test/system\n");
    EXPECT_EQ(db.unalias("x-test/alias"), "x-test/user");
    EXPECT_EQ(db.unalias("x-test/other"), "x-test/other");
}

/* The names of a canonical type, through the text files and through a mime.cache made from
 * the same definitions: a more important folder's meaning of an alias decides. */
TEST(MimeHierarchy, NamesOfAType)
{
    using names = std::vector<std::string>;
    // x-test/b is read before x-test/a, yet a comes first in the result, so the aliases do not
    // follow the order of reading. x-test/taken belongs to x-test/user alone, as the first call
    // decides its meaning.
    mime_database text;
    text.add_aliases("x-test/b x-test/canon\nx-test/taken x-test/user\n");
    text.add_aliases("x-test/a x-test/canon\nx-test/taken x-test/canon\n");
    EXPECT_EQ(text.names_of("x-test/canon"), (names{"x-test/canon", "x-test/a", "x-test/b"}));
    EXPECT_EQ(text.names_of("x-test/user"), (names{"x-test/user", "x-test/taken"}));
    EXPECT_EQ(text.names_of("x-test/none"), names{"x-test/none"});

    // getenv returns null when PATH is unset, and a null pointer must not be turned into a
    // std::string, hence the empty fallback.
    const char *path = getenv("PATH");
    std::string update = kelp::posix::find_program("update-mime-database", path ? path : "");
    // By now the checks on the text files have run; the skip leaves out only the half that needs a
    // generated cache.
    if (update.empty())
        GTEST_SKIP() << "update-mime-database (shared-mime-info) is not installed";
    kelp::test::temp_dir dir;
    // Writes one package of definitions into the folder and has the tool build the database files
    // from it, mime.cache among them.
    auto package = [&](const std::string &folder, const std::string &types)
    {
        dir.file(folder + "/mime/packages/kelp.xml",
                 "<?xml version=\"1.0\"?>\n<mime-info "
                 "xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n" +
                     types + "</mime-info>\n");
        kelp::test::run_result r = kelp::test::run({update, dir.path() + "/" + folder + "/mime"});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    package("user", "<mime-type type=\"x-test/user\"><alias type=\"x-test/taken\"/></mime-type>\n");
    package("system", "<mime-type type=\"x-test/canon\"><alias type=\"x-test/b\"/>"
                      "<alias type=\"x-test/a\"/><alias type=\"x-test/taken\"/></mime-type>\n");
    mime_database cached;
    // The tool writes plain text files beside the cache, and these could give the same names.
    // Opening the cache first makes sure that there is a readable one for load to use.
    ASSERT_TRUE(kelp::posix::xdg::mime_cache().open(dir.path() + "/system/mime/mime.cache"));
    cached.load({dir.path() + "/user/mime", dir.path() + "/system/mime"});
    EXPECT_EQ(cached.names_of("x-test/canon"), (names{"x-test/canon", "x-test/a", "x-test/b"}));
    EXPECT_EQ(cached.names_of("x-test/user"), (names{"x-test/user", "x-test/taken"}));
}

TEST(MimeFiles, TypeOfFilesOnDisk)
{
    kelp::test::temp_dir dir;
    mime_database db;
    // The only glob, so every name without .png has to be typed by its content.
    db.add_globs2("50:image/png:*.png\n");
    struct file_case
    {
        // Content is a std::string because one row holds a NUL byte, which would end a C string
        // early.
        std::string name, content, type;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: "\x9fe"
    // would be read as one escape. The two control rows mark the exact limit: after 128 letters
    // the \x01 is at index 128 and goes unseen, after 127 it is the last byte looked at. An empty
    // file counts as text.
    const file_case cases[] = {
        {"photo.png", "\x89PNG", "image/png"},
        {"README", "plain words\nand lines\n", "text/plain"},
        {"utf8",
         "gr\xc3\xbc\xc3\x9f"
         "e\n",
         "text/plain"},
        {"empty", "", "text/plain"},
        {"nul", std::string("ab\0cd", 5), "application/octet-stream"},
        /* bytes from 0x80 up are allowed, whether UTF-8 or not */
        {"latin1",
         "gr\xfc\xdf"
         "e\n",
         "text/plain"},
        {"control",
         "a\x01"
         "b",
         "application/octet-stream"},
        {"escape", "\x1b[1mbold\x1b[0m\n", "application/octet-stream"},
        {"delete", "a\x7f", "application/octet-stream"},
        {"layout", "a\tb\r\n\f\vc\bc\n", "text/plain"},
        /* only the first 128 bytes are looked at */
        {"late control", std::string(128, 'a') + "\x01", "text/plain"},
        {"early control", std::string(127, 'a') + "\x01", "application/octet-stream"},
        {"long", std::string(4095, 'a') + "\xc3\xbc", "text/plain"},
    };
    for (const file_case &c : cases)
    {
        std::string path = dir.file(c.name, c.content);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(kelp::posix::xdg::type_of_file(db, path, st), c.type) << c.name;
    }
    // The name fits *.png, so this shows that the kind of file found by stat is decided before any
    // glob is tried.
    std::string folder = dir.mkdir("folder.png");
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(kelp::posix::xdg::type_of_file(db, folder, st), "inode/directory");
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_EQ(kelp::posix::xdg::type_of_file(db, "/dev/null", st), "inode/chardevice");
}

TEST(MimeFiles, LoadsFoldersInOrderAndSkipsSpecialFiles)
{
    kelp::test::temp_dir dir;
    dir.file("user/mime/globs2", "50:x-test/user:*.both\n");
    dir.file("user/mime/aliases", "x-test/old x-test/user\n");
    // Both folders give *.both the same weight, so the order of the folders has to settle it,
    // while *.sys exists only here.
    dir.file("system/mime/globs2", "50:x-test/system:*.both\n50:x-test/system:*.sys\n");
    dir.file("system/mime/subclasses", "x-test/user x-test/base\n");
    /* a FIFO where a database file should be must not block the reader */
    ASSERT_EQ(mkfifo((dir.path() + "/system/mime/aliases").c_str(), 0644), 0);
    mime_database db;
    // The folder that does not exist stands in the middle, so the results from the system folder
    // prove that loading goes on after it.
    db.load({dir.path() + "/user/mime", dir.path() + "/missing/mime", dir.path() + "/system/mime"});
    EXPECT_EQ(db.type_for_name("a.both"), "x-test/user");
    EXPECT_EQ(db.type_for_name("a.sys"), "x-test/system");
    // The answer joins two folders: the user's aliases turn x-test/old into x-test/user, and the
    // system's subclasses give that type its parent x-test/base.
    EXPECT_EQ(db.with_parents("x-test/old"),
              (std::vector<std::string>{"x-test/user", "x-test/base", "application/octet-stream"}));
}

/* The machine's own database, where there is one: real types for common names. */
TEST(MimeGlobs, RealDatabase)
{
    mime_database db;
    db.load({"/usr/share/mime"});
    // Without a type for .txt there is nothing to compare, so the test is skipped and does not
    // fail.
    if (db.type_for_name("a.txt").empty())
        GTEST_SKIP() << "no shared-mime-info database on this machine";
    EXPECT_EQ(db.type_for_name("notes.txt"), "text/plain");
    // These three names exercise folding of case, the longest suffix over *.gz, and a name without
    // any suffix.
    EXPECT_EQ(db.type_for_name("photo.PNG"), "image/png");
    EXPECT_EQ(db.type_for_name("a.tar.gz"), "application/x-compressed-tar");
    EXPECT_EQ(db.type_for_name("Makefile"), "text/x-makefile");
}

} // namespace
