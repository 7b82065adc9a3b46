/*
 * Content sniffing: the magic rules of fixture files (priorities, nesting, masks, ranges, word
 * sizes, damaged input, folders of different importance), how the sniffed type settles a name
 * that several types' globs fit or that none fits, and the machine's own database on the
 * headers of common formats.
 */
#include "xdg/magic.h"
#include "xdg/mime_database.h"

#include "run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace std::string_literals;
using kelp::posix::xdg::magic;
using kelp::posix::xdg::mime_database;

namespace
{

/* A rule line: `head` is "[indent]>offset", `tail` the fields after value and mask. */
std::string rule(const std::string &head, const std::string &value, const std::string &tail = "",
                 const std::string &mask = "")
{
    std::string line = head + "=" + (char)(value.size() >> 8) + (char)(value.size() & 0xff) + value;
    if (!mask.empty())
        line += "&" + mask;
    return line + tail + "\n";
}

std::string magic_file(const std::string &sections)
{
    return "MIME-Magic\0\n"s + sections;
}

std::string joined(const std::vector<std::string_view> &types)
{
    std::string out;
    for (std::string_view t : types)
        out += (out.empty() ? "" : ",") + std::string(t);
    return out;
}

struct sniff_case
{
    const char *what;
    std::vector<std::string> folders; /* magic files, the most important first */
    std::string data;
    const char *types; /* the matches, highest priority first, comma-separated */
};

TEST(MimeMagic, RulesTable)
{
    const std::string png = "[50:image/png]\n" + rule(">0", "\x89PNG");
    const std::string parent = "[50:x-test/nest]\n" + rule(">0", "AB") + rule("1>4", "cd") +
                               rule("1>6", "ef") + rule("2>8", "gh");
    const sniff_case cases[] = {
        {"value at its offset", {magic_file(png)}, "\x89PNG\r\n", "image/png"},
        {"another value", {magic_file(png)}, "GIF89a", ""},
        {"data shorter than the value", {magic_file(png)}, "\x89PN", ""},
        {"value at the very end",
         {magic_file("[50:x-test/end]\n" + rule(">3", "Z"))},
         "abcZ",
         "x-test/end"},
        {"offset past the data", {magic_file("[50:x-test/far]\n" + rule(">9", "Z"))}, "abcZ", ""},
        /* ranges: the value may start anywhere in offset .. offset + range - 1 */
        {"within the range",
         {magic_file("[50:x-test/r]\n" + rule(">2", "%PDF", "+4"))},
         "....%PDF-1.4",
         "x-test/r"},
        {"last start of the range",
         {magic_file("[50:x-test/r]\n" + rule(">2", "%PDF", "+4"))},
         ".....%PDF",
         "x-test/r"},
        {"past the range",
         {magic_file("[50:x-test/r]\n" + rule(">2", "%PDF", "+4"))},
         "......%PDF",
         ""},
        /* masks */
        {"masked bits ignored",
         {magic_file("[50:x-test/m]\n" + rule(">0", "\x40\x01", "", "\xf0\xff"))},
         "\x4b\x01",
         "x-test/m"},
        {"unmasked bits count",
         {magic_file("[50:x-test/m]\n" + rule(">0", "\x40\x01", "", "\xf0\xff"))},
         "\x5b\x01",
         ""},
        {"masked value in a range",
         {magic_file("[50:x-test/m]\n" + rule(">0", "a", "+3", "\xdf"))},
         "..A",
         "x-test/m"},
        /* word sizes: words stored big-endian, compared in the host's (little-endian) order */
        {"16-bit words",
         {magic_file("[50:x-test/w]\n" + rule(">0", "\x12\x34\x56\x78", "~2"))},
         "\x34\x12\x78\x56",
         "x-test/w"},
        {"16-bit words, file order",
         {magic_file("[50:x-test/w]\n" + rule(">0", "\x12\x34", "~2"))},
         "\x12\x34",
         ""},
        {"32-bit word",
         {magic_file("[50:x-test/w]\n" + rule(">0", "\xa1\xb2\xc3\xd4", "~4"))},
         "\xd4\xc3\xb2\xa1",
         "x-test/w"},
        {"32-bit masked word",
         {magic_file("[50:x-test/w]\n" + rule(">0", "\xa1\xb2\xc3\0"s, "~4", "\xff\xff\xff\0"s))},
         "\x77\xc3\xb2\xa1",
         "x-test/w"},
        {"byte words",
         {magic_file("[50:x-test/w]\n" + rule(">0", "\x12\x34", "~1"))},
         "\x12\x34",
         "x-test/w"},
        {"value not made of whole words",
         {magic_file("[50:x-test/w]\n" + rule(">0", "\x12\x34\x56", "~2"))},
         "\x34\x12\x56",
         ""},
        {"word size of no kind",
         {magic_file("[50:x-test/w]\n" + rule(">0", "\x12\x34", "~3"))},
         "\x12\x34",
         ""},
        /* nesting: the rule and one of its nested rules, offsets from the start of the file */
        {"parent alone is not enough", {magic_file(parent)}, "AB..xxxxxx", ""},
        {"first nested rule", {magic_file(parent)}, "AB..cd....", "x-test/nest"},
        {"nested rule whose own nested rule fails", {magic_file(parent)}, "AB....efxx", ""},
        {"two levels down", {magic_file(parent)}, "AB....efgh", "x-test/nest"},
        {"nested rule without its parent", {magic_file(parent)}, "xx..cd....", ""},
        {"second top-level rule",
         {magic_file("[50:x-test/two]\n" + rule(">0", "A") + rule(">0", "B"))},
         "B",
         "x-test/two"},
        {"nested rules end at the next top-level rule",
         {magic_file("[50:x-test/two]\n" + rule(">0", "A") + rule("1>1", "x") + rule(">1", "B"))},
         "CB",
         "x-test/two"},
        /* priorities, then the order read */
        {"higher priority first",
         {magic_file("[40:x-test/low]\n" + rule(">0", "OggS") + "[80:x-test/high]\n" +
                     rule(">0", "OggS") + rule("1>28", "\x80theora"))},
         "OggS"s + std::string(24, '\0') + "\x80theora",
         "x-test/high,x-test/low"},
        {"equal priorities in the order read",
         {magic_file("[50:x-test/b]\n" + rule(">0", "X") + "[50:x-test/a]\n" + rule(">0", "X"))},
         "X",
         "x-test/b,x-test/a"},
        /* extensions and values that hold line ends */
        {"unknown extension ignored",
         {magic_file("[50:x-test/ext]\n" + rule(">0", "K", "+2!future;stuff"))},
         ".K",
         "x-test/ext"},
        {"value holding a line end",
         {magic_file("[50:x-test/nl]\n" + rule(">0", "a\n[b"))},
         "a\n[b",
         "x-test/nl"},
        /* damaged input */
        {"no header",
         {"MIME-Magic\n" + "[50:image/png]\n"s + rule(">0", "\x89PNG")},
         "\x89PNG",
         ""},
        {"damaged section dropped whole, the next one kept",
         {magic_file("[50:x-test/bad]\n" + rule(">0", "A") + "1>1=zz\n" + "[50:x-test/good]\n" +
                     rule(">0", "A"))},
         "AB",
         "x-test/good"},
        {"nesting that skips a level",
         {magic_file("[50:x-test/bad]\n" + rule(">0", "A") + rule("2>1", "B") + "[50:x-test/ok]\n" +
                     rule(">0", "A"))},
         "AB",
         "x-test/ok"},
        {"value longer than the file",
         {magic_file("[50:x-test/cut]\n>0=\x00\x09"
                     "abc"s)},
         "abc",
         ""},
        {"bad headers",
         {magic_file("[101:x-test/a]\n" + rule(">0", "A") + "[50:nonsense]\n" + rule(">0", "A") +
                     "[50x-test/c]\n" + rule(">0", "A"))},
         "A",
         ""},
        /* folders: a more important folder's sections for a type replace the others' */
        {"more important folder replaces a type's rules",
         {magic_file("[50:x-test/a]\n" + rule(">0", "NEW")),
          magic_file("[90:x-test/a]\n" + rule(">0", "OLD") + "[50:x-test/b]\n" +
                     rule(">0", "OLD"))},
         "OLD",
         "x-test/b"},
        {"the replacing rules apply",
         {magic_file("[50:x-test/a]\n" + rule(">0", "NEW")),
          magic_file("[90:x-test/a]\n" + rule(">0", "OLD"))},
         "NEW",
         "x-test/a"},
        {"__NOMAGIC__ drops a type's rules",
         {magic_file("[50:x-test/a]\n__NOMAGIC__\n"),
          magic_file("[50:x-test/a]\n" + rule(">0", "A"))},
         "A",
         ""},
        {"__NOMAGIC__ with rules of its own",
         {magic_file("[50:x-test/a]\n__NOMAGIC__\n" + rule(">0", "B")),
          magic_file("[50:x-test/a]\n" + rule(">0", "A"))},
         "B",
         "x-test/a"},
        {"a damaged file takes nothing away",
         {"garbage", magic_file("[50:x-test/a]\n" + rule(">0", "A"))},
         "A",
         "x-test/a"},
    };
    for (const sniff_case &c : cases)
    {
        magic m;
        for (const std::string &folder : c.folders)
            m.add(folder);
        const auto *data = reinterpret_cast<const unsigned char *>(c.data.data());
        EXPECT_EQ(joined(m.matches(data, c.data.size())), c.types) << c.what;
        /* the best match alone is the first of them */
        int priority = -1;
        std::string best(m.best_match(data, c.data.size(), priority));
        EXPECT_EQ(best, std::string(c.types).substr(0, std::string(c.types).find(','))) << c.what;
        EXPECT_EQ(priority, best.empty() ? 0 : best == "x-test/high" ? 80 : 50) << c.what;
    }
}

/* How far into a file the rules reach: offset, range and value, capped. */
TEST(MimeMagic, Extent)
{
    struct extent_case
    {
        std::string file;
        size_t extent;
    };
    const extent_case cases[] = {
        {magic_file(""), 0},
        {magic_file("[50:x-test/a]\n" + rule(">0", "\x89PNG")), 4},
        {magic_file("[50:x-test/a]\n" + rule(">0", "A") + rule("1>2112", "abc", "+10")), 2124},
        {magic_file("[50:x-test/a]\n" + rule(">4000000000", "A", "+4000000000")),
         kelp::posix::xdg::max_magic_extent},
    };
    for (const extent_case &c : cases)
    {
        magic m;
        m.add(c.file);
        EXPECT_EQ(m.extent(), c.extent) << c.file;
    }
}

struct file_case
{
    const char *name;
    std::string content;
    const char *type;
};

/* A fixture database: *.dup fits three types alike, the magic tells them apart. */
TEST(MimeMagic, SettlesTheTypeOfFiles)
{
    kelp::test::temp_dir dir;
    dir.file("user/mime/globs2", "50:x-test/first:*.dup\n50:x-test/second:*.dup\n"
                                 "50:x-test/third:*.dup\n50:text/plain:*.txt\n"
                                 "50:text/x-words:*.doc\n50:x-test/msword:*.doc\n");
    dir.file("user/mime/subclasses", "x-test/second-special x-test/second\n"
                                     "x-test/second-refined x-test/second\n"
                                     "x-test/msword x-test/ole-storage\n");
    dir.file("user/mime/magic",
             magic_file("[80:x-test/second-special]\n" + rule(">0", "SPECIAL") +
                        "[70:x-test/second-refined]\n" + rule(">0", "REFINED") +
                        "[50:x-test/third]\n" + rule(">0", "THIRD") + "[50:x-test/elsewhere]\n" +
                        rule(">0", "ELSE") + "[40:x-test/second]\n" + rule(">0", "THIRD") +
                        "[50:x-test/ole-storage]\n" + rule(">0", "OLE")));
    dir.file("system/mime/magic",
             magic_file("[90:x-test/third]\n" + rule(">0", "SYS") + "[60:application/pdf]\n" +
                        rule(">0", "%PDF-", "+1024")));
    const file_case cases[] = {
        {"a.dup", "THIRD", "x-test/third"},            /* the highest priority match that fits */
        {"b.dup", "SPECIAL", "x-test/second-special"}, /* priority 80 beats the globs */
        {"h.dup", "REFINED", "x-test/first"}, /* below 80, a subclass of a candidate is not one */
        {"g.doc", "OLE", "x-test/msword"},    /* a candidate that is a subclass of it */
        {"c.dup", "ELSE", "x-test/first"},    /* a match that fits no candidate */
        {"d.dup", "nothing", "x-test/first"}, /* no match */
        {"e.dup", "", "x-test/first"},        /* empty */
        {"f.dup", "SYS", "x-test/first"},     /* rules that a user folder replaced */
        {"report", "%PDF-1.7\n", "application/pdf"}, /* no glob: the sniffed type */
        {"junk", "\n\n%PDF-1.7", "application/pdf"},
        {"notes", "plain words\n", "text/plain"},
        {"blob", "\x01\x02\x03", "application/octet-stream"},
        {"paper.txt", "%PDF-1.7\n", "text/plain"}, /* one glob: not sniffed */
    };
    mime_database db;
    db.load({dir.path() + "/user/mime", dir.path() + "/system/mime"});
    for (const file_case &c : cases)
    {
        std::string path = dir.file(c.name, c.content);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(kelp::posix::xdg::type_of_file(db, path, st), c.type) << c.name;
    }
}

/* A name whose globs settle its type does not read the magic files: rules written after it
 * was typed still apply to the next file that needs them. */
TEST(MimeMagic, ReadOnlyWhenNeeded)
{
    kelp::test::temp_dir dir;
    dir.file("mime/globs2", "50:text/plain:*.txt\n50:x-test/a:*.dup\n50:x-test/b:*.dup\n");
    mime_database db;
    db.load({dir.path() + "/mime"});
    std::string notes = dir.file("notes.txt", "B\n");
    std::string dup = dir.file("a.dup", "B\n");
    struct stat st;
    ASSERT_EQ(stat(notes.c_str(), &st), 0);
    EXPECT_EQ(kelp::posix::xdg::type_of_file(db, notes, st), "text/plain");
    dir.file("mime/magic", magic_file("[50:x-test/b]\n" + rule(">0", "B")));
    ASSERT_EQ(stat(dup.c_str(), &st), 0);
    EXPECT_EQ(kelp::posix::xdg::type_of_file(db, dup, st), "x-test/b");

    /* a FIFO for a magic file is passed over, not waited on */
    kelp::test::temp_dir fifo;
    fifo.file("mime/globs2", "50:x-test/a:*.dup\n50:x-test/b:*.dup\n");
    ASSERT_EQ(mkfifo((fifo.path() + "/mime/magic").c_str(), 0644), 0);
    mime_database blocked;
    blocked.load({fifo.path() + "/mime"});
    EXPECT_EQ(kelp::posix::xdg::type_of_file(blocked, dup, st), "x-test/a");
}

/* A file replaced after it was looked at is not read: what was stat'ed is what is sniffed. */
TEST(MimeMagic, ReadsOnlyTheFileThatWasLookedAt)
{
    kelp::test::temp_dir dir;
    dir.file("mime/magic", magic_file("[50:application/pdf]\n" + rule(">0", "%PDF-")));
    mime_database db;
    db.load({dir.path() + "/mime"});
    std::string path = dir.file("report", "plain words\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::string other = dir.file("other", "%PDF-1.7\n");
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(kelp::posix::xdg::type_of_file(db, path, st), "application/octet-stream");
}

std::string ogg_page(const std::string &codec_header)
{
    /* An Ogg page header is 27 bytes and a segment table of one entry; the first packet
     * follows at 28. */
    std::string page = "OggS"s + std::string(1, '\0') + "\x02" + std::string(20, '\0') + "\x01";
    page += (char)codec_header.size();
    return page + codec_header + std::string(64, '\0');
}

/* The machine's own database, where there is one. */
TEST(MimeMagic, RealDatabase)
{
    mime_database db;
    db.load({"/usr/share/mime"});
    if (db.content_rules().extent() == 0 || db.type_for_name("a.ogg").empty())
        GTEST_SKIP() << "no shared-mime-info database on this machine";
    kelp::test::temp_dir dir;
    const file_case cases[] = {
        {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        {"pdf", "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n", "application/pdf"},
        {"zip", "PK\x03\x04\x14\0\0\0\x08\0"s + std::string(20, 'x'), "application/zip"},
        {"elf",
         "\x7f"
         "ELF\x02\x01\x01\0"s +
             std::string(8, '\0') + "\x02\0>\0"s + std::string(44, '\0'),
         "application/x-executable"},
        {"gzip", "\x1f\x8b\x08\0\0\0\0\0\0\x03"s, "application/gzip"},
        {"song.ogg", ogg_page("\x01vorbis"), "audio/x-vorbis+ogg"},
        {"film.ogg", ogg_page("\x80theora"), "video/x-theora+ogg"},
    };
    for (const file_case &c : cases)
    {
        std::string path = dir.file(c.name, c.content);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(kelp::posix::xdg::type_of_file(db, path, st), c.type) << c.name;
    }
    EXPECT_LE(db.content_rules().extent(), kelp::posix::xdg::max_magic_extent);
}

} // namespace
