/*
 * mime.cache against the text files it is made from: on the machine's own database, every
 * name that a glob of globs2 describes gets the same candidate types, in the same order,
 * through either reader, and every type the same aliases and parents. A damaged cache
 * answers without crashing.
 *
 * One difference is known and left alone: where globs2 has a pattern both with and without
 * the case-sensitive flag for one type (50:text/x-genie:*.gs:cs and 50:text/x-genie:*.gs),
 * update-mime-database keeps only the case-sensitive one in the cache, as GLib then sees it.
 */
#include "xdg/mime_cache.h"
#include "xdg/mime_database.h"

#include "run.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using kelp::posix::xdg::mime_cache;
using kelp::posix::xdg::mime_database;

namespace
{

const char system_mime[] = "/usr/share/mime";

bool has_system_cache()
{
    mime_cache cache;
    return cache.open(std::string(system_mime) + "/mime.cache");
}

/* Names that a pattern matches: the pattern with its wildcards filled in, and its upper case. */
std::vector<std::string> sample_names(const std::string &pattern)
{
    std::string name;
    for (size_t i = 0; i < pattern.size(); i++)
    {
        char c = pattern[i];
        if (c == '*')
            name += "x";
        else if (c == '?')
            name += 'q';
        else if (c == '[')
        {
            size_t close = pattern.find(']', i + 2);
            if (close == std::string::npos)
                return {};
            name += pattern[i + 1] == '!' ? '~' : pattern[i + 1];
            i = close;
        }
        else
            name += c;
    }
    std::string upper = name;
    for (char &c : upper)
        c = (char)(c >= 'a' && c <= 'z' ? c - 32 : c);
    return {name, upper, "dir." + name};
}

TEST(MimeCache, AgreesWithTheTextFilesOfTheMachine)
{
    if (!has_system_cache())
        GTEST_SKIP() << "no mime.cache of version 1.2 on this machine";
    kelp::test::temp_dir dir;
    std::string globs = kelp::test::read_file(std::string(system_mime) + "/globs2");
    dir.file("mime/globs2", globs);
    dir.file("mime/aliases", kelp::test::read_file(std::string(system_mime) + "/aliases"));
    dir.file("mime/subclasses", kelp::test::read_file(std::string(system_mime) + "/subclasses"));
    mime_database text, cached;
    text.load({dir.path() + "/mime"});
    cached.load({system_mime});

    struct glob_line
    {
        std::string type, pattern;
        bool case_sensitive;
    };
    std::vector<glob_line> lines;
    std::istringstream in(globs);
    for (std::string line; std::getline(in, line);)
    {
        size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
        if (line.empty() || line[0] == '#' || c2 == std::string::npos)
            continue;
        std::string pattern = line.substr(c2 + 1);
        size_t flags = pattern.find(':');
        bool cs = flags != std::string::npos && pattern.find("cs", flags) != std::string::npos;
        lines.push_back({line.substr(c1 + 1, c2 - c1 - 1), pattern.substr(0, flags), cs});
    }
    std::set<std::string> types, both_ways;
    for (const glob_line &a : lines)
        for (const glob_line &b : lines)
            if (a.case_sensitive && !b.case_sensitive && a.type == b.type && a.pattern == b.pattern)
                both_ways.insert(a.pattern);
    size_t names = 0;
    for (const glob_line &g : lines)
    {
        types.insert(g.type);
        if (both_ways.count(g.pattern))
            continue;
        for (const std::string &name : sample_names(g.pattern))
        {
            EXPECT_EQ(cached.types_for_name(name), text.types_for_name(name)) << name;
            names++;
        }
    }
    EXPECT_GT(names, 1000u);
    for (const char *name : {"", "noextension", ".hidden", "a.", "x.unknownsuffix", "caf\xc3\xa9"})
        EXPECT_EQ(cached.type_for_name(name), text.type_for_name(name)) << name;
    for (const std::string &type : types)
        EXPECT_EQ(cached.with_parents(type), text.with_parents(type)) << type;
}

TEST(MimeCache, DamagedCachesFindNothingOrSomethingButNeverCrash)
{
    if (!has_system_cache())
        GTEST_SKIP() << "no mime.cache of version 1.2 on this machine";
    std::string bytes = kelp::test::read_file(std::string(system_mime) + "/mime.cache");
    kelp::test::temp_dir dir;
    unsigned seed = 12345;
    for (int round = 0; round < 200; round++)
    {
        std::string damaged = bytes;
        if (round % 2)
            damaged.resize((size_t)round * 997 % bytes.size());
        for (int k = 0; k < 40; k++)
        {
            seed = seed * 1103515245 + 12345;
            size_t at = 4 + (seed >> 8) % (damaged.size() > 4 ? damaged.size() - 4 : 1);
            if (at < damaged.size())
                damaged[at] = (char)(seed >> 3);
        }
        std::string path = dir.file("mime/mime.cache", damaged);
        mime_database db;
        db.load({dir.path() + "/mime"});
        for (const char *name : {"notes.txt", "Makefile", "a.tar.gz", "photo.PNG", "x.C", "\xff"})
            db.type_for_name(name);
        db.with_parents("text/x-csrc");
        db.with_parents("application/x-compressed-tar");
        db.names_of("application/x-compressed-tar");
        db.names_of("text/x-csrc");
    }
}

TEST(MimeCache, OtherVersionsAndSpecialFilesAreNotUsed)
{
    kelp::test::temp_dir dir;
    std::string header(40, '\0');
    header[1] = 1;
    header[3] = 1; /* version 1.1 */
    mime_cache cache;
    EXPECT_FALSE(cache.open(dir.file("old/mime.cache", header)));
    EXPECT_FALSE(cache.open(dir.file("short/mime.cache", "\0\1\0\2")));
    EXPECT_FALSE(cache.open(dir.path() + "/missing/mime.cache"));
    EXPECT_FALSE(cache.open(dir.mkdir("folder/mime.cache")));
    header[3] = 2;
    EXPECT_TRUE(cache.open(dir.file("empty/mime.cache", header)));
    std::vector<mime_cache::glob_match> matches;
    cache.match_literals("a", "a", matches);
    cache.match_suffixes("a.txt", "a.txt", matches);
    cache.match_patterns("a.txt", matches);
    EXPECT_TRUE(matches.empty());
}

/* A folder without a cache makes every folder go through the text files, so that its globs
 * keep their precedence. */
TEST(MimeCache, AFolderWithoutACacheMeansTheTextFilesForAll)
{
    if (!has_system_cache())
        GTEST_SKIP() << "no mime.cache of version 1.2 on this machine";
    kelp::test::temp_dir dir;
    dir.file("user/mime/globs2", "90:x-test/user:*.txt\n");
    mime_database db;
    db.load({dir.path() + "/user/mime", system_mime});
    EXPECT_EQ(db.type_for_name("notes.txt"), "x-test/user");
    EXPECT_EQ(db.type_for_name("photo.png"), "image/png");
}

} // namespace
