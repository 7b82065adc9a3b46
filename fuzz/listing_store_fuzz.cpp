/*
 * The saved listings of the PATH directories on any bytes: the file "path" of the cache folder,
 * read as a program search reads it (mapped once, its records walked), with every lookup a
 * search makes in the listing it gives, then a listing saved over it. Whatever the sizes and
 * offsets say, each lookup ends, every name it gives is one of the file's NUL-terminated
 * strings, and a listing saved over a damaged file serves afterwards.
 *
 * Input: the file. The listing asked for is that of /fuzz/bin, with the device, inode and times
 * of the file's first header, so that the fuzzer reaches the arrays of a record that holds
 * that path.
 */
#include "fuzz_target.h"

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

/* The environment as it was, back when the call ends: the replay runs every harness in one
 * process. */
struct kept_variable
{
    const char *name;
    bool was_set;
    std::string value;
    explicit kept_variable(const char *name)
        : name(name), was_set(getenv(name) != nullptr), value(was_set ? getenv(name) : "")
    {
    }
    ~kept_variable()
    {
        if (was_set)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }
};

/* A cache home and a small real directory of its own, for the process's life. */
struct folder
{
    kelp::fuzz::scratch_folder scratch{"listing-store-fuzz"};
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

    /* The file in place, and the cache home spelled anew: the store maps its PATH file once
     * per cache home, so the next lookup reads this one. */
    void write(std::string_view bytes)
    {
        std::string temp = root + "/path.new";
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FUZZ_CHECK(fd >= 0);
        FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size());
        close(fd);
        FUZZ_CHECK(rename(temp.c_str(), (listings + "/path").c_str()) == 0);
        setenv("XDG_CACHE_HOME", (root + (++spelling % 2 ? "/cache/." : "/cache")).c_str(), 1);
    }
};

template <typename T> T field(std::string_view file, size_t at)
{
    T value{};
    if (file.size() >= at + sizeof(T))
        memcpy(&value, file.data() + at, sizeof(T));
    return value;
}

} // namespace

KELP_FUZZ_TARGET(listing_store)
{
    static folder dir;
    kept_variable path("PATH"), cache_home("XDG_CACHE_HOME");
    setenv("PATH", (std::string(asked_dir) + ":" + dir.real).c_str(), 1);
    std::string_view file = kelp::fuzz::text(data, size);
    dir.write(file);
    auto in_file = [&](const std::string &s)
    { return file.find(std::string_view(s.c_str(), s.size() + 1)) != std::string_view::npos; };

    /* The header: magic, dev, ino, mtime and ctime (seconds, nanoseconds), then the sizes. */
    struct stat st = {};
    st.st_mode = S_IFDIR | 0755;
    st.st_dev = (dev_t)field<uint64_t>(file, 8);
    st.st_ino = (ino_t)field<uint64_t>(file, 16);
    st.st_mtim = {(time_t)field<int64_t>(file, 24), (long)field<int64_t>(file, 32)};
    st.st_ctim = {(time_t)field<int64_t>(file, 40), (long)field<int64_t>(file, 48)};
    if (auto listing = kelp::posix::load_saved_listing(asked_dir, st))
    {
        for (const std::u16string asked : {u"tool.exe", u"make", u"", u"caf\u00e9", u"a"})
        {
            size_t at = listing->find_folded(asked);
            FUZZ_CHECK(at == std::string::npos || at < listing->size());
        }
        for (size_t i = 0; i < listing->size() && i < 4096; i++)
        {
            std::string name = listing->name(i);
            FUZZ_CHECK(name.empty() || in_file(name));
            listing->folded_starts_with(i, u"t");
            listing->folded_starts_with(i, u"");
            listing->has(name);
        }
        listing->has("Tool.exe");
    }

    /* Saved over whatever the file holds: the new record serves, the damaged ones are left. */
    kelp::posix::save_listing(dir.real, dir.real_stat, *dir.real_listing);
    auto saved = kelp::posix::load_saved_listing(dir.real, dir.real_stat);
    FUZZ_CHECK(saved && saved->size() == 1 && saved->name(0) == "Tool.exe");
    return 0;
}
