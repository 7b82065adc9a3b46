/* The user's private cache folders: what decides which program runs is read only from folders
 * that are the user's alone, reached without a symbolic link below the cache home. */
#include "files/files.h"
#include "run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using kelp::posix::open_cache_folder;
using kelp::test::temp_dir;

namespace
{

/* The folder open_cache_folder gave, as a path, or "" for -1. */
std::string opened(int fd)
{
    if (fd < 0)
        return "";
    char link[64], target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof(target) - 1);
    close(fd);
    return len > 0 ? std::string(target, (size_t)len) : "?";
}

} // namespace

TEST(open_cache_folder, made_private_and_found_again)
{
    temp_dir dir;
    const std::string home = dir.path() + "/cache";
    EXPECT_EQ(opened(open_cache_folder(home, "listings", false)), "") << "nothing is made";
    EXPECT_EQ(opened(open_cache_folder(home, "listings", true)), home + "/kelp/listings");
    struct stat st;
    for (const std::string &level : {home + "/kelp", home + "/kelp/listings"})
    {
        ASSERT_EQ(stat(level.c_str(), &st), 0) << level;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
    }
    EXPECT_EQ(opened(open_cache_folder(home, "listings", false)), home + "/kelp/listings");
    EXPECT_EQ(opened(open_cache_folder("relative/cache", "listings", true)), "");
    EXPECT_EQ(opened(open_cache_folder("", "listings", true)), "");
}

TEST(open_cache_folder, refuses_links_and_folders_others_may_write)
{
    const struct
    {
        const char *what;
        std::string link;     /* made a link to a folder elsewhere, if not empty */
        std::string writable; /* made writable by the group, if not empty */
    } cases[] = {
        {"kelp is a link", "kelp", ""},
        {"the folder is a link", "kelp/applications", ""},
        {"kelp may be written by others", "", "kelp"},
        {"the folder may be written by others", "", "kelp/applications"},
    };
    for (const auto &c : cases)
    {
        temp_dir dir;
        const std::string home = dir.mkdir("cache");
        std::string elsewhere = dir.mkdir("elsewhere/kelp/applications");
        ASSERT_EQ(chmod(elsewhere.c_str(), 0700), 0);
        ASSERT_EQ(chmod((dir.path() + "/elsewhere/kelp").c_str(), 0700), 0);
        if (!c.link.empty())
        {
            if (c.link != "kelp")
            {
                ASSERT_EQ(chmod(dir.mkdir("cache/kelp").c_str(), 0700), 0);
            }
            dir.symlink(dir.path() + "/elsewhere/" + c.link, "cache/" + c.link);
        }
        else
        {
            ASSERT_EQ(chmod(dir.mkdir("cache/kelp/applications").c_str(), 0700), 0);
            ASSERT_EQ(chmod((home + "/kelp").c_str(), 0700), 0);
            ASSERT_EQ(chmod((home + "/" + c.writable).c_str(), 0770), 0);
        }
        EXPECT_EQ(opened(open_cache_folder(home, "applications", true)), "") << c.what;
    }
}

/* A cache home of another user (sudo keeps HOME) is not used, nor made in a folder of
 * another user. Needs root to hand the folders over. */
TEST(open_cache_folder, a_cache_home_of_another_user_is_not_used)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    temp_dir dir;
    const std::string theirs = dir.mkdir("theirs"), parent = dir.mkdir("their_home");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(parent.c_str(), 65534, 65534), 0);
    EXPECT_EQ(opened(open_cache_folder(theirs, "listings", true)), "");
    EXPECT_EQ(opened(open_cache_folder(parent + "/.cache", "listings", true)), "");
    struct stat st;
    EXPECT_NE(stat((parent + "/.cache").c_str(), &st), 0) << "made in another user's folder";
}
