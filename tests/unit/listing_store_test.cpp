/*
 * Listings kept across processes: a saved listing serves while its directory is unchanged,
 * and never once an entry was added, the file was damaged or names another directory, or the
 * cache folder is not the user's alone or is reached through a link; a scan is saved only once
 * its directory has been left alone for 2 s (a table of times, and one test that waits).
 */
#include "text/text.h"
#include "files/cache_store.h"
#include "files/files.h"
#include "files/listings/listings.h"
#include "run.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

using kelp::posix::load_saved_listing;
using kelp::posix::save_listing;

namespace
{

std::vector<std::string> names_of(const kelp::posix::directory_listing &listing)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < listing.size(); i++)
        names.push_back(listing.name(i));
    return names;
}

void pause_ms(long ms)
{
    struct timespec pause = {ms / 1000, ms % 1000 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

/* A directory is saved only 2 s after its last change: the time step of FAT. */
void let_the_directory_settle()
{
    pause_ms(2100);
}

using kelp::posix::fold_case;
using kelp::posix::from_unix;

class ListingStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        env_.set("XDG_CACHE_HOME", (cache_.path() + "/cache").c_str());
        dir_ = files_.mkdir("bin");
        for (const char *name : {"Tool", "make", "caf\xc3\xa9", "bad\xff"})
            files_.file(std::string("bin/") + name);
    }
    /* A scan of the directory, saved as a scan long after its last change would be. */
    std::shared_ptr<const kelp::posix::directory_listing> scan_and_save(const struct stat &st)
    {
        std::shared_ptr<const kelp::posix::directory_listing> scanned;
        if (kelp::posix::list_directory(dir_, st, scanned) == 0)
        {
            save_listing(dir_, st, scanned);
            kelp::posix::write_saved_listings(); /* as a run's end writes it */
        }
        return scanned;
    }
    struct stat dir_stat() const
    {
        struct stat st;
        EXPECT_EQ(stat(dir_.c_str(), &st), 0);
        return st;
    }
    std::string saved_file() const
    {
        std::string folder = cache_.path() + "/cache/kelp/listings";
        DIR *d = opendir(folder.c_str());
        std::string found;
        if (!d)
            return found;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                found = folder + "/" + e->d_name;
        closedir(d);
        return found;
    }

    scoped_env env_;
    kelp::test::temp_dir cache_, files_;
    std::string dir_;
};

TEST_F(ListingStore, AScanIsSavedAndServesLaterProcesses)
{
    let_the_directory_settle();
    std::shared_ptr<const kelp::posix::directory_listing> scanned;
    ASSERT_EQ(kelp::posix::list_directory(dir_, scanned), 0u);
    auto saved = load_saved_listing(dir_, dir_stat());
    ASSERT_TRUE(saved) << "nothing saved in " << cache_.path();
    EXPECT_EQ(names_of(*saved), names_of(*scanned));
    /* Searched in the saved file as in the scan, whatever the case asked. */
    for (const std::u16string asked : {u"TOOL", u"Make", u"CAF\u00c9", u"missing", u""})
        EXPECT_EQ(saved->find_folded(fold_case(asked)), scanned->find_folded(fold_case(asked)))
            << kelp::posix::to_unix(asked);
    for (size_t i = 0; i < scanned->size(); i++)
        EXPECT_EQ(saved->find_folded(fold_case(from_unix(scanned->name(i)))), i)
            << scanned->name(i);
}

TEST_F(ListingStore, ChangesAndDamageMakeItUnused)
{
    struct stat st = dir_stat();
    ASSERT_TRUE(scan_and_save(st));
    ASSERT_TRUE(load_saved_listing(dir_, st));
    std::string file = saved_file();
    ASSERT_FALSE(file.empty());
    std::string good = kelp::test::read_file(file);

    /* another directory of the same name hash: the path inside decides */
    EXPECT_FALSE(load_saved_listing(dir_ + "/", st));
    /* damaged: cut, or a byte of the header or the names changed (the file ends with fewer
     * than 8 bytes of padding after the names) */
    for (size_t cut : {good.size() - 9, good.size() / 2, (size_t)8, (size_t)0})
    {
        files_.file("scratch", good.substr(0, cut));
        ASSERT_EQ(rename((files_.path() + "/scratch").c_str(), file.c_str()), 0);
        EXPECT_FALSE(load_saved_listing(dir_, st)) << "cut at " << cut;
    }
    for (size_t at : {(size_t)0, (size_t)9, good.size() / 2, good.size() - 9})
    {
        std::string bad = good;
        bad[at] ^= 0x20;
        files_.file("scratch", bad);
        ASSERT_EQ(rename((files_.path() + "/scratch").c_str(), file.c_str()), 0);
        EXPECT_FALSE(load_saved_listing(dir_, st)) << "byte " << at;
    }

    /* a new entry moves the directory's times */
    files_.file("bin/TOOL.COM");
    EXPECT_FALSE(load_saved_listing(dir_, dir_stat()));
}

/* The arrays of a saved listing are read where they lie, not checked through first: damaged
 * ones (every start past the names, every slot naming no name, no empty slot) in an entry the
 * store believes hide their entries from each lookup, and no lookup reads outside the payload
 * or probes for ever. */
TEST_F(ListingStore, DamagedArraysHideTheirEntries)
{
    struct stat st = dir_stat();
    auto scanned = scan_and_save(st);
    ASSERT_TRUE(scanned);
    /* The payload: count, table size, names size (32 bits each, and 32 unused), the arrays. */
    const uint32_t header[4] = {(uint32_t)scanned->count, scanned->table_size,
                                (uint32_t)scanned->names_size, 0};
    std::string payload(reinterpret_cast<const char *>(header), sizeof(header));
    payload.append(4 * (2 * scanned->count + scanned->table_size), '\xff');
    payload.append(scanned->names, scanned->names_size);
    int folder = kelp::posix::open_cache_folder(cache_.path() + "/cache", "listings", false);
    ASSERT_GE(folder, 0);
    ASSERT_TRUE(kelp::posix::save_entries(folder, kelp::posix::store_file_name(dir_).c_str(),
                                          {{dir_, {{"", kelp::posix::stamp_of(st)}}, payload}}, 1));
    close(folder);
    auto saved = load_saved_listing(dir_, st);
    ASSERT_TRUE(saved);
    for (const std::u16string asked : {u"tool", u"make", u"caf\u00e9", u"missing"})
        EXPECT_EQ(saved->find_folded(asked), std::string::npos) << kelp::posix::to_unix(asked);
    for (size_t i = 0; i < saved->size(); i++)
    {
        EXPECT_FALSE(saved->folded_starts_with(i, u""));
        EXPECT_EQ(saved->name(i), "");
        EXPECT_FALSE(saved->has("make"));
    }
}

TEST_F(ListingStore, AFolderOthersMayWriteIsNotUsed)
{
    struct stat st = dir_stat();
    ASSERT_TRUE(scan_and_save(st));
    ASSERT_TRUE(load_saved_listing(dir_, st));
    std::string file = saved_file();
    ASSERT_FALSE(file.empty());

    /* the same file in another cache home, whose folder the group may write */
    kelp::test::temp_dir other;
    other.file("kelp/listings" + file.substr(file.rfind('/')), kelp::test::read_file(file));
    ASSERT_EQ(chmod((other.path() + "/kelp").c_str(), 0700), 0);
    ASSERT_EQ(chmod((other.path() + "/kelp/listings").c_str(), 0770), 0);
    env_.set("XDG_CACHE_HOME", other.path().c_str());
    EXPECT_FALSE(load_saved_listing(dir_, st));
}

TEST_F(ListingStore, ALinkedCacheFolderIsNotFollowed)
{
    /* With the cache home in a shared folder, a link that another user left in place of a
     * level would decide where the listings go: no level is ever reached through one, even a
     * link to a folder of our own. */
    struct stat st = dir_stat();
    ASSERT_TRUE(scan_and_save(st));
    std::string file = saved_file();
    ASSERT_FALSE(file.empty());
    for (const std::string level : {"kelp", "kelp/listings"})
    {
        kelp::test::temp_dir home, elsewhere;
        std::string target = elsewhere.mkdir("target");
        ASSERT_EQ(chmod(target.c_str(), 0700), 0);
        if (level == "kelp/listings")
        {
            ASSERT_EQ(chmod(home.mkdir("kelp").c_str(), 0700), 0);
        }
        home.symlink(target, level);
        /* A good saved file at the link's far end is not read either. */
        elsewhere.file("target" + file.substr(file.rfind('/')), kelp::test::read_file(file));
        ASSERT_EQ(chmod((target + file.substr(file.rfind('/'))).c_str(), 0600), 0);
        env_.set("XDG_CACHE_HOME", home.path().c_str());
        EXPECT_FALSE(load_saved_listing(dir_, st)) << level;
        std::shared_ptr<const kelp::posix::directory_listing> scanned;
        ASSERT_EQ(kelp::posix::list_directory(dir_, st, scanned), 0u);
        save_listing(dir_, st, scanned);
        kelp::posix::write_saved_listings();
        DIR *d = opendir(target.c_str());
        ASSERT_TRUE(d);
        int entries = 0;
        while (dirent *e = readdir(d))
            entries += e->d_name[0] != '.';
        closedir(d);
        EXPECT_EQ(entries, 1) << level << ": written through the link";
    }
}

/* A file system that keeps times in 10 ms or 2 s steps may store a second change with the
 * same times as the first, whatever their nanoseconds say: a scan this soon after a change
 * serves this process only. */
TEST_F(ListingStore, AScanSoonAfterAChangeIsNotSaved)
{
    std::string fresh = files_.mkdir("fresh");
    files_.file("fresh/Tool");
    pause_ms(50); /* past the tick of the coarse clock that stamps file times */
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    std::shared_ptr<const kelp::posix::directory_listing> scanned;
    ASSERT_EQ(kelp::posix::list_directory(fresh, st, scanned), 0u);
    EXPECT_FALSE(load_saved_listing(fresh, st));
    EXPECT_TRUE(saved_file().empty());
}

/* The directories of PATH keep their records in one file, "path", and any other directory a
 * file of its own; each record serves only its own directory while that is unchanged, a damaged
 * record hides only itself and those after it, and a directory saved again has one record. */
TEST_F(ListingStore, PathDirectoriesShareOneFile)
{
    std::string a = files_.mkdir("a"), b = files_.mkdir("b");
    files_.file("a/One.exe");
    files_.file("b/two");
    env_.set("PATH", (a + ":/nowhere:" + b + "/").c_str());
    let_the_directory_settle();
    auto save = [](const std::string &dir)
    {
        struct stat st;
        EXPECT_EQ(stat(dir.c_str(), &st), 0);
        std::shared_ptr<const kelp::posix::directory_listing> scanned;
        EXPECT_EQ(kelp::posix::list_directory(dir, st, scanned), 0u);
        save_listing(dir, st, scanned);
        kelp::posix::write_saved_listings(); /* as a run's end writes it */
        return st;
    };
    struct stat sa = save(a), sb = save(b), sd = save(dir_);
    std::string folder = cache_.path() + "/cache/kelp/listings";
    struct stat file;
    ASSERT_EQ(stat((folder + "/path").c_str(), &file), 0);
    ASSERT_TRUE(load_saved_listing(a, sa));
    ASSERT_TRUE(load_saved_listing(b, sb));
    EXPECT_EQ(names_of(*load_saved_listing(a, sa)), std::vector<std::string>{"One.exe"});
    EXPECT_EQ(names_of(*kelp::posix::load_path_listing(b, sb)), std::vector<std::string>{"two"});
    /* the other directory: its own file, not the shared one */
    ASSERT_TRUE(load_saved_listing(dir_, sd));
    EXPECT_FALSE(kelp::posix::load_path_listing(dir_, sd));
    DIR *d = opendir(folder.c_str());
    ASSERT_TRUE(d);
    int files = 0;
    while (dirent *e = readdir(d))
        files += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(files, 2);
    /* one record does not serve another directory, nor the same one changed */
    EXPECT_FALSE(load_saved_listing(b, sa));
    files_.file("a/three");
    struct stat changed;
    ASSERT_EQ(stat(a.c_str(), &changed), 0);
    EXPECT_FALSE(load_saved_listing(a, changed));
    EXPECT_TRUE(load_saved_listing(b, sb));
    /* saved again, the changed directory's one record is its new one */
    let_the_directory_settle();
    sa = save(a);
    ASSERT_TRUE(load_saved_listing(a, sa));
    EXPECT_EQ(names_of(*load_saved_listing(a, sa)).size(), 2u);
    EXPECT_TRUE(load_saved_listing(b, sb));

    /* Damaged: a's entry, last now, cut or with a byte of it changed hides a alone, a byte of
     * b's hides b alone, the header both. The file is read once per cache home: another
     * spelling of the same one makes the next lookup read it again. */
    std::string good = kelp::test::read_file(folder + "/path");
    const size_t a_key = good.rfind(a), b_key = good.rfind(b);
    ASSERT_LT(b_key, a_key);
    const struct
    {
        size_t cut, flip; /* npos: none */
        bool a_served, b_served;
    } damage[] = {
        {a_key, std::string::npos, false, true},
        {std::string::npos, a_key, false, true},
        {std::string::npos, good.size() - 9, false, true},
        {std::string::npos, b_key + 2, true, false},
        {std::string::npos, 0, false, false},
        {std::string::npos, std::string::npos, true, true},
    };
    int spelling = 0;
    for (const auto &d : damage)
    {
        std::string bad = good.substr(0, d.cut);
        if (d.flip != std::string::npos)
            bad[d.flip] ^= 0x20;
        files_.file("scratch", bad);
        ASSERT_EQ(rename((files_.path() + "/scratch").c_str(), (folder + "/path").c_str()), 0);
        env_.set("XDG_CACHE_HOME",
                 (cache_.path() + (++spelling % 2 ? "/cache/." : "/cache")).c_str());
        EXPECT_EQ(!!load_saved_listing(a, sa), d.a_served) << d.cut << " " << d.flip;
        EXPECT_EQ(!!load_saved_listing(b, sb), d.b_served) << d.cut << " " << d.flip;
    }
    /* Asked for in the file's order, then again: a lookup reads the headers only as far as it
     * needs, the next goes on from there, and one already read is found among them. */
    env_.set("XDG_CACHE_HOME", (cache_.path() + (++spelling % 2 ? "/cache/." : "/cache")).c_str());
    for (int round = 0; round < 2; round++)
    {
        auto first = load_saved_listing(b, sb), last = load_saved_listing(a, sa);
        ASSERT_TRUE(first && last) << round;
        EXPECT_EQ(names_of(*first), std::vector<std::string>{"two"});
        EXPECT_EQ(names_of(*last).size(), 2u);
    }
}

/* A long PATH keeps every directory's listing. Those a run saves serve it at once and are
 * written together at its end: written one by one, each would rewrite all the others. */
TEST_F(ListingStore, ThePathFileKeepsTheDirectoriesOfLongPathsWrittenOnce)
{
    std::vector<std::string> dirs;
    std::string path;
    for (int i = 0; i < 300; i++)
    {
        dirs.push_back(files_.mkdir("d" + std::to_string(i)));
        files_.file("d" + std::to_string(i) + "/prog");
        path += (i ? ":" : "") + dirs.back();
    }
    env_.set("PATH", path.c_str());
    let_the_directory_settle();
    std::vector<struct stat> stats(dirs.size());
    for (size_t i = 0; i < dirs.size(); i++)
    {
        ASSERT_EQ(stat(dirs[i].c_str(), &stats[i]), 0);
        std::shared_ptr<const kelp::posix::directory_listing> scanned;
        ASSERT_EQ(kelp::posix::list_directory(dirs[i], stats[i], scanned), 0u);
        save_listing(dirs[i], stats[i], scanned);
    }
    for (size_t i = 0; i < dirs.size(); i++)
        EXPECT_TRUE(load_saved_listing(dirs[i], stats[i])) << dirs[i];
    EXPECT_EQ(saved_file(), "") << "written before the end of the run";
    kelp::posix::write_saved_listings();
    EXPECT_EQ(saved_file(), cache_.path() + "/cache/kelp/listings/path");
    /* another spelling of the cache home: the file is read anew */
    env_.set("XDG_CACHE_HOME", (cache_.path() + "/cache/.").c_str());
    for (size_t i = 0; i < dirs.size(); i++)
        EXPECT_TRUE(load_saved_listing(dirs[i], stats[i])) << dirs[i];
}

/* What a run saved is written to the cache home it was saved in, when the run moves to
 * another one before its end, and serves there; the other home gets none of it. */
TEST_F(ListingStore, SavesGoToTheCacheHomeTheyWereMadeIn)
{
    env_.set("PATH", dir_.c_str());
    let_the_directory_settle();
    struct stat st = dir_stat();
    std::shared_ptr<const kelp::posix::directory_listing> scanned;
    ASSERT_EQ(kelp::posix::list_directory(dir_, st, scanned), 0u);
    save_listing(dir_, st, scanned);
    EXPECT_EQ(saved_file(), "");
    kelp::test::temp_dir other;
    env_.set("XDG_CACHE_HOME", other.path().c_str());
    EXPECT_FALSE(load_saved_listing(dir_, st)) << "served from another cache home";
    EXPECT_EQ(saved_file(), cache_.path() + "/cache/kelp/listings/path");
    struct stat none;
    EXPECT_NE(stat((other.path() + "/kelp/listings/path").c_str(), &none), 0);
    env_.set("XDG_CACHE_HOME", (cache_.path() + "/cache").c_str());
    EXPECT_TRUE(load_saved_listing(dir_, st));
}

/* A sync tool or an editor may rewrite the PATH file in place, or cut it, while a search has
 * its listings: what the search read stays what it was, and is never a fault. */
TEST_F(ListingStore, APathFileRewrittenOrCutInPlaceMidRunLeavesTheListingsRead)
{
    env_.set("PATH", dir_.c_str());
    let_the_directory_settle();
    struct stat st = dir_stat();
    ASSERT_TRUE(scan_and_save(st));
    const std::string file = cache_.path() + "/cache/kelp/listings/path";
    /* another spelling of the cache home: the file is read anew */
    env_.set("XDG_CACHE_HOME", (cache_.path() + "/cache/.").c_str());
    auto listing = load_saved_listing(dir_, st);
    ASSERT_TRUE(listing);
    const size_t tool = listing->find_folded(u"tool");
    ASSERT_NE(tool, std::string::npos);

    std::string other = kelp::test::read_file(file);
    for (size_t at = other.find("Tool"); at != std::string::npos; at = other.find("Tool", at))
        other[at + 1] = 'a';
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), (ssize_t)other.size());
    EXPECT_EQ(listing->find_folded(u"tool"), tool);
    EXPECT_EQ(listing->name(tool), "Tool");
    EXPECT_EQ(listing->find_folded(u"toal"), std::string::npos);

    ASSERT_EQ(ftruncate(fd, 0), 0);
    close(fd);
    std::vector<std::string> names = names_of(*listing);
    EXPECT_EQ(names.size(), 4u);
    EXPECT_TRUE(listing->has("make"));
    env_.set("XDG_CACHE_HOME", (cache_.path() + "/cache").c_str());
    EXPECT_FALSE(load_saved_listing(dir_, st)) << "an empty file read";
}

/* Run as root with the user's HOME (sudo keeps it), the store must leave the user's cache
 * home alone: a folder made there would be root's, and the user's runs could never use it. */
TEST_F(ListingStore, NoFolderInACacheHomeOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    kelp::test::temp_dir others;
    ASSERT_EQ(chown(others.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(others.path().c_str(), 0777), 0); /* we could write there, and must not */
    std::string cache = others.mkdir("cache");
    ASSERT_EQ(chown(cache.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(cache.c_str(), 0777), 0);
    const struct
    {
        const char *xdg_cache_home, *home; /* below others; nullptr: unset */
        std::string must_not_exist;        /* below others */
    } cases[] = {
        {"cache", nullptr, "cache/kelp"},
        {"missing", nullptr, "missing"},
        {nullptr, "", ".cache"},
        {nullptr, "cache", "cache/.cache"},
    };
    std::shared_ptr<const kelp::posix::directory_listing> scanned;
    ASSERT_EQ(kelp::posix::list_directory(dir_, scanned), 0u);
    for (const auto &c : cases)
    {
        scoped_env env;
        env.set("XDG_CACHE_HOME",
                c.xdg_cache_home ? (others.path() + "/" + c.xdg_cache_home).c_str() : nullptr);
        env.set("HOME", c.home ? (others.path() + "/" + c.home).c_str() : nullptr);
        save_listing(dir_, dir_stat(), scanned);
        kelp::posix::write_saved_listings();
        struct stat st;
        EXPECT_NE(lstat((others.path() + "/" + c.must_not_exist).c_str(), &st), 0)
            << c.must_not_exist << " made";
        EXPECT_FALSE(load_saved_listing(dir_, dir_stat())) << c.must_not_exist;
    }
}

} // namespace
