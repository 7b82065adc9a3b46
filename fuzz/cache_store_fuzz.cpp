/*
 * The store's reading on any bytes, and the listings read from it.
 *
 * The first byte chooses what the rest is. 'F': a file of the store, put in place as the
 * shared file of the PATH listings: every entry of its index is taken, each looked up again
 * by its key, every dependency's name and stamp read, and the listing of /fuzz/bin asked for
 * with the stamp its entry gives, with every lookup a search makes. Anything else: the payload
 * of the listing of /fuzz/bin, saved through the store (so that it passes the store's check,
 * which damaged bytes would not), read back as it was saved, and searched the same way. Whatever
 * the sizes and offsets say, every view lies inside the bytes read, each lookup ends, every name a
 * listing gives is a string ended by a NUL within its names, and a listing saved over the file
 * serves afterwards.
 */
#include "fuzz_target.h"
#include "scoped_env.h"

#include "files/cache_store.h"
#include "files/files.h"
#include "files/listings/listings.h"
#include "text/text.h"

#include <fcntl.h>
#include <filesystem>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr char asked_dir[] = "/fuzz/bin";

/* A cache home and a small real directory of its own, for the process's life. */
struct folder
{
    kelp::fuzz::scratch_folder scratch{"cache-store-fuzz"};
    const std::string root = scratch.path;
    std::string listings, real;
    struct stat real_stat;
    std::shared_ptr<const kelp::posix::directory_listing> real_listing;
    int spelling = 0;

    folder()
    {
        listings = root + "/cache/kelp/listings";
        std::filesystem::create_directories(listings);
        for (const char *level : {"/cache", "/cache/kelp", "/cache/kelp/listings"})
            FUZZ_CHECK(chmod((root + level).c_str(), 0700) == 0);
        real = root + "/real";
        std::filesystem::create_directories(real);
        close(open((real + "/Tool.exe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
        FUZZ_CHECK(stat(real.c_str(), &real_stat) == 0);
        FUZZ_CHECK(kelp::posix::list_directory(real, real_stat, real_listing) == 0);
    }

    /* The cache home spelled anew: the store reads its PATH file once per cache home, so the
     * next lookup reads the file as it is now. */
    void respell()
    {
        setenv("XDG_CACHE_HOME", (root + (++spelling % 2 ? "/cache/." : "/cache")).c_str(), 1);
    }

    void write(std::string_view bytes)
    {
        std::string temp = root + "/path.new";
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FUZZ_CHECK(fd >= 0);
        FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size());
        close(fd);
        FUZZ_CHECK(rename(temp.c_str(), (listings + "/path").c_str()) == 0);
        respell();
    }
};

bool inside(std::string_view part, const char *from, size_t size)
{
    return part.empty() || (part.data() >= from && part.data() + part.size() <= from + size);
}

/* Every entry of the file, each found again by its key. */
void read_entries(const kelp::posix::store_file &file, size_t size)
{
    for (size_t i = 0; i < file.size() && i < 4096; i++)
    {
        kelp::posix::store_entry e;
        if (!file.entry(i, e))
            continue;
        const char *from = static_cast<const char *>(e.contents.get());
        FUZZ_CHECK(inside(e.key, from, size));
        FUZZ_CHECK(inside(e.payload, from, size));
        FUZZ_CHECK(e.payload.empty() || (uintptr_t)e.payload.data() % 8 == 0);
        for (size_t d = 0; d < e.dependencies() && d < 64; d++)
        {
            FUZZ_CHECK(inside(e.dependency_name(d), from, size));
            (void)e.stamp(d);
        }
        /* A damaged index may hide an entry from a lookup, never give another key's. */
        kelp::posix::store_entry again;
        FUZZ_CHECK(!file.find(e.key, again) || again.key == e.key);
    }
}

/* The lookups a search makes in the listing of asked_dir, when there is one for st. */
void search_listing(const struct stat &st)
{
    auto listing = kelp::posix::load_saved_listing(asked_dir, st);
    if (!listing)
        return;
    /* A name is a string that a NUL ends within the names (a damaged start may point inside
     * one). */
    const std::string_view names(listing->names, listing->names_size);
    auto in_names = [&](const std::string &s)
    { return names.find(std::string_view(s.c_str(), s.size() + 1)) != std::string_view::npos; };
    for (const std::u16string asked : {u"tool.exe", u"make", u"", u"caf\u00e9", u"a"})
    {
        size_t at = listing->find_folded(asked);
        FUZZ_CHECK(at == std::string::npos || at < listing->size());
    }
    for (size_t i = 0; i < listing->size() && i < 4096; i++)
    {
        std::string name = listing->name(i);
        FUZZ_CHECK(name.empty() || in_names(name));
        listing->folded_starts_with(i, u"t");
        listing->folded_starts_with(i, u"");
        listing->has(name);
    }
    listing->has("Tool.exe");
}

struct stat stat_of(const kelp::posix::directory_stamp &s)
{
    struct stat st = {};
    st.st_mode = S_IFDIR | 0755;
    st.st_dev = (dev_t)s.dev;
    st.st_ino = (ino_t)s.ino;
    st.st_mtim = {(time_t)s.mtime_sec, (long)s.mtime_nsec};
    st.st_ctim = {(time_t)s.ctime_sec, (long)s.ctime_nsec};
    return st;
}

} // namespace

KELP_FUZZ_TARGET(cache_store)
{
    static folder dir;
    /* The environment as it was, back when the call ends: the replay runs every harness in one
     * process. The cache home is kept as it is, for the respellings below. */
    scoped_env env;
    env.set("XDG_CACHE_HOME", getenv("XDG_CACHE_HOME"));
    env.set("PATH", (std::string(asked_dir) + ":" + dir.real).c_str());
    std::string_view input = kelp::fuzz::text(data, size);
    struct stat st = stat_of({});
    int fd = kelp::posix::open_cache_folder(dir.root + "/cache", "listings", false);
    FUZZ_CHECK(fd >= 0);
    if (!input.empty() && input[0] == 'F')
    {
        dir.write(input.substr(1));
        kelp::posix::store_file file = kelp::posix::store_file::read(fd, "path");
        read_entries(file, input.size() - 1);
        kelp::posix::store_entry e;
        if (file.find(asked_dir, e) && e.dependencies() > 0)
            st = stat_of(e.stamp(0));
    }
    else
    {
        std::string_view payload = input.empty() ? input : input.substr(1);
        FUZZ_CHECK(kelp::posix::save_entries(
            fd, "path", {{asked_dir, {{"", kelp::posix::stamp_of(st)}}, payload}}, 4096));
        kelp::posix::store_entry e;
        FUZZ_CHECK(kelp::posix::store_file::read(fd, "path").find(asked_dir, e) &&
                   e.payload == payload);
        dir.respell();
    }
    close(fd);
    search_listing(st);

    /* Saved over whatever the file holds: the new entry serves, the others are kept or left. */
    kelp::posix::save_listing(dir.real, dir.real_stat, dir.real_listing);
    kelp::posix::write_saved_listings();
    auto saved = kelp::posix::load_saved_listing(dir.real, dir.real_stat);
    FUZZ_CHECK(saved && saved->size() == 1 && saved->name(0) == "Tool.exe");
    return 0;
}
