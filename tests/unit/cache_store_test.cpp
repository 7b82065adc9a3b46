/*
 * The store of what start keeps on disk: entries found by key with their payload and
 * dependencies, replaced and aged out; dependencies that changed make an entry stale; what is
 * read from a directory is kept only once it has been left alone for 2 s; a file is believed
 * only when it is a regular file of ours that no one else may write, reached without a link;
 * damage, truncation and rewriting in place give a miss or the right payload, never another
 * one, and never a fault.
 */
#include "files/cache_store.h"
#include "files/files.h"
#include "run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using kelp::posix::new_entry;
using kelp::posix::save_entries;
using kelp::posix::store_entry;
using kelp::posix::store_file;

namespace
{

class CacheStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        folder_ = kelp::posix::open_cache_folder(home_.path(), "store-test", true);
        ASSERT_GE(folder_, 0);
        path_ = home_.path() + "/kelp/store-test/file";
    }
    void TearDown() override { close(folder_); }

    /* The payload of key in the file as it is now, or "(none)". */
    std::string payload(const std::string &key) const
    {
        store_entry e;
        store_file f = store_file::read(folder_, "file");
        return f.find(key, e) ? std::string(e.payload) : "(none)";
    }
    bool save(const std::string &key, const std::string &payload, size_t max_entries = 8,
              std::vector<kelp::posix::stored_dependency> deps = {})
    {
        return save_entries(folder_, "file", {new_entry{key, std::move(deps), payload}},
                            max_entries);
    }
    kelp::posix::directory_stamp stamp(const std::string &path) const
    {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return kelp::posix::stamp_of(st);
    }

    kelp::test::temp_dir home_, dirs_;
    int folder_ = -1;
    std::string path_;
};

TEST_F(CacheStore, EntriesAreFoundByKeyReplacedAndAgedOut)
{
    EXPECT_EQ(payload("a"), "(none)") << "no file yet";
    ASSERT_TRUE(save("a", "first"));
    ASSERT_TRUE(save("b", std::string(1000, 'b')));
    ASSERT_TRUE(save("", "the empty key"));
    ASSERT_TRUE(save("c", ""));
    EXPECT_EQ(payload("a"), "first");
    EXPECT_EQ(payload("b"), std::string(1000, 'b'));
    EXPECT_EQ(payload(""), "the empty key");
    EXPECT_EQ(payload("c"), "");
    EXPECT_EQ(payload("d"), "(none)");

    /* a key saved again keeps one entry, the new one; the others stay */
    ASSERT_TRUE(save("a", "second"));
    EXPECT_EQ(payload("a"), "second");
    EXPECT_EQ(store_file::read(folder_, "file").size(), 4u);

    /* past max_entries the oldest saved leave first: "b", then "" */
    ASSERT_TRUE(save("e", "new", 3));
    EXPECT_EQ(payload("b"), "(none)");
    EXPECT_EQ(payload(""), "(none)");
    for (const char *key : {"c", "a", "e"})
        EXPECT_NE(payload(key), "(none)") << key;

    /* several at once, every payload 8-aligned in memory */
    std::vector<new_entry> many;
    std::vector<std::string> payloads;
    for (int i = 0; i < 50; i++)
        payloads.push_back(std::string((size_t)i, (char)('0' + i % 10)));
    for (int i = 0; i < 50; i++)
        many.push_back({"k" + std::to_string(i), {}, payloads[(size_t)i]});
    ASSERT_TRUE(save_entries(folder_, "file", many, 100));
    store_file f = store_file::read(folder_, "file");
    EXPECT_EQ(f.size(), 53u);
    for (int i = 0; i < 50; i++)
    {
        store_entry e;
        ASSERT_TRUE(f.find("k" + std::to_string(i), e)) << i;
        EXPECT_EQ(e.payload, payloads[(size_t)i]);
        EXPECT_EQ((uintptr_t)e.payload.data() % 8, 0u);
    }
}

TEST_F(CacheStore, AnEntryIsStaleOnceADirectoryItDependsOnChanged)
{
    std::string top = dirs_.mkdir("apps"), sub = dirs_.mkdir("apps/kde");
    ASSERT_TRUE(save("apps", "index", 8, {{".", stamp(top)}, {"kde", stamp(sub)}}));
    store_entry e;
    store_file f = store_file::read(folder_, "file");
    ASSERT_TRUE(f.find("apps", e));
    ASSERT_EQ(e.dependencies(), 2u);
    EXPECT_EQ(e.dependency_name(0), ".");
    EXPECT_EQ(e.dependency_name(1), "kde");
    EXPECT_TRUE(e.stamp(1) == stamp(sub));
    EXPECT_TRUE(e.unchanged_below(top));

    /* a name added below the subfolder; the subfolder gone; the folder taken for another */
    dirs_.file("apps/kde/new.desktop");
    EXPECT_FALSE(e.unchanged_below(top));
    ASSERT_TRUE(save("apps", "index", 8, {{".", stamp(top)}, {"kde", stamp(sub)}}));
    ASSERT_TRUE(store_file::read(folder_, "file").find("apps", e));
    EXPECT_TRUE(e.unchanged_below(top));
    ASSERT_EQ(unlink((sub + "/new.desktop").c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    EXPECT_FALSE(e.unchanged_below(top));
    EXPECT_FALSE(e.unchanged_below(dirs_.mkdir("other")));
}

TEST(StoreTimes, KeptOnlyTwoSecondsAfterTheLastChange)
{
    const timespec read_start = {1000, 500000000};
    const struct
    {
        timespec mtime, ctime;
        bool kept;
    } cases[] = {
        {{990, 0}, {990, 0}, true},
        {{998, 500000000}, {998, 500000000}, true}, /* exactly 2 s before */
        {{998, 500000001}, {990, 0}, false},        /* a nanosecond too late */
        {{990, 0}, {998, 600000000}, false},        /* the change time counts too */
        {{998, 0}, {998, 0}, true},                 /* whole seconds, as FAT keeps them */
        {{999, 0}, {999, 0}, false},
        {{1000, 500000000}, {1000, 500000000}, false}, /* changed as the read began */
        {{1001, 0}, {990, 0}, false},                  /* a time ahead of the clock */
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(kelp::posix::settled_for_saving(c.mtime, c.ctime, read_start), c.kept)
            << c.mtime.tv_sec << "." << c.mtime.tv_nsec << " / " << c.ctime.tv_sec << "."
            << c.ctime.tv_nsec;
        kelp::posix::directory_stamp s;
        s.mtime_sec = c.mtime.tv_sec;
        s.mtime_nsec = c.mtime.tv_nsec;
        s.ctime_sec = c.ctime.tv_sec;
        s.ctime_nsec = c.ctime.tv_nsec;
        EXPECT_EQ(kelp::posix::settled_for_saving(s, read_start), c.kept);
    }
}

TEST_F(CacheStore, OnlyARegularFileOfOursThatNoOneElseMayWriteIsRead)
{
    ASSERT_TRUE(save("key", "payload"));
    const std::string good = kelp::test::read_file(path_);
    const std::string elsewhere = dirs_.file("elsewhere", good, 0600);
    const struct
    {
        const char *what;
        void (*make)(const std::string &path, const std::string &elsewhere);
        bool read;
    } cases[] = {
        {"as saved", [](const std::string &, const std::string &) {}, true},
        {"another owner",
         [](const std::string &p, const std::string &)
         { ASSERT_EQ(chown(p.c_str(), 4321, -1), 0); },
         false},
        {"group writable",
         [](const std::string &p, const std::string &) { ASSERT_EQ(chmod(p.c_str(), 0620), 0); },
         false},
        {"world writable",
         [](const std::string &p, const std::string &) { ASSERT_EQ(chmod(p.c_str(), 0602), 0); },
         false},
        {"readable by all, as a umask of 022 leaves it",
         [](const std::string &p, const std::string &) { ASSERT_EQ(chmod(p.c_str(), 0644), 0); },
         true},
        {"a FIFO",
         [](const std::string &p, const std::string &)
         {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         },
         false},
        {"a directory",
         [](const std::string &p, const std::string &)
         {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         },
         false},
        {"a link to a good copy",
         [](const std::string &p, const std::string &e)
         {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(symlink(e.c_str(), p.c_str()), 0);
         },
         false},
    };
    for (const auto &c : cases)
    {
        unlink(path_.c_str());
        rmdir(path_.c_str());
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, good.data(), good.size()), (ssize_t)good.size());
        close(fd);
        c.make(path_, elsewhere);
        EXPECT_EQ(payload("key"), c.read ? "payload" : "(none)") << c.what;
    }
    /* the store saves over a link, replacing the link, not writing through it */
    EXPECT_TRUE(save("key", "again"));
    EXPECT_EQ(payload("key"), "again");
    EXPECT_EQ(kelp::test::read_file(elsewhere), good);
}

TEST_F(CacheStore, DamageGivesAMissOrTheRightPayloadNeverAnother)
{
    ASSERT_TRUE(save("one", "the first payload"));
    ASSERT_TRUE(save("two", "the second payload", 8, {{"dir", {}}}));
    const std::string good = kelp::test::read_file(path_);
    auto put = [&](const std::string &bytes)
    {
        std::string temp = path_ + ".test";
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(fd);
        ASSERT_EQ(rename(temp.c_str(), path_.c_str()), 0);
    };
    auto right_or_miss = [&](const std::string &what)
    {
        for (const auto &[key, want] :
             {std::pair<const char *, const char *>{"one", "the first payload"},
              {"two", "the second payload"}})
        {
            std::string got = payload(key);
            EXPECT_TRUE(got == want || got == "(none)") << what << ": " << key << " gave " << got;
        }
    };
    for (size_t cut = 0; cut < good.size(); cut++)
    {
        put(good.substr(0, cut));
        right_or_miss("cut at " + std::to_string(cut));
    }
    for (size_t at = 0; at < good.size(); at++)
        for (unsigned char flip : {0x01, 0x80, 0xff})
        {
            std::string bad = good;
            bad[at] = (char)(bad[at] ^ flip);
            put(bad);
            right_or_miss("byte " + std::to_string(at) + " ^ " + std::to_string(flip));
        }
    /* a byte more than the header and index promise is no harm */
    put(good + "x");
    EXPECT_EQ(payload("one"), "the first payload");
}

TEST_F(CacheStore, AFileTruncatedOrRewrittenInPlaceAfterItWasReadStaysWhole)
{
    ASSERT_TRUE(save("key", std::string(100000, 'p')));
    store_file held = store_file::read(folder_, "file");
    const std::string good = kelp::test::read_file(path_);

    /* truncated in place, as a sync tool or an editor may: what was read is ours */
    int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    store_entry e;
    ASSERT_TRUE(held.find("key", e));
    EXPECT_EQ(e.payload, std::string(100000, 'p'));
    EXPECT_EQ(payload("key"), "(none)");

    /* rewritten in place half way with another version of the same entry: the mixture is a
     * miss, and the whole new version is read as it is */
    ASSERT_TRUE(save("key", std::string(100000, 'q')));
    const std::string other = kelp::test::read_file(path_);
    ASSERT_EQ(other.size(), good.size());
    std::string torn = other.substr(0, other.size() / 2) + good.substr(good.size() / 2);
    fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(pwrite(fd, torn.data(), torn.size(), 0), (ssize_t)torn.size());
    EXPECT_EQ(payload("key"), "(none)");
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), (ssize_t)other.size());
    close(fd);
    EXPECT_EQ(payload("key"), std::string(100000, 'q'));
    EXPECT_EQ(e.payload, std::string(100000, 'p'));
}

TEST(CacheStoreNames, AKeyNamesAFileOfItsOwn)
{
    EXPECT_EQ(kelp::posix::store_file_name("/usr/bin").size(), 16u);
    EXPECT_NE(kelp::posix::store_file_name("/usr/bin"), kelp::posix::store_file_name("/usr/bin/"));
    EXPECT_EQ(kelp::posix::store_file_name(""), "cbf29ce484222325");
}

} // namespace
