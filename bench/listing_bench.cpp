/*
 * What a program search pays for each directory with a saved listing: the reading of its own
 * file, or the finding of its entry in the file of the PATH directories read once, and one
 * lookup in it, for a directory of 50 names (most PATH entries) and one of 5,000 (a large
 * /usr/bin); the wildcard probe of a search in such a directory; and the reading of PATH and
 * PATHEXT in their Windows view.
 */
#include "files/files.h"
#include "files/listings/listings.h"
#include "text/text.h"
#include "temp_tree.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

/* A folder for the directories and the cache home they are saved in, made once and removed
 * at exit. */
struct bench_tree : kelp::bench::temp_tree
{
    bench_tree()
    {
        mkdir((path + "/cache").c_str(), 0700);
        setenv("XDG_CACHE_HOME", (path + "/cache").c_str(), 1);
    }
};

const std::string &tree_root()
{
    static const bench_tree tree;
    return tree.path;
}

/* A directory of `count` names, listed and saved: in a file of its own, or with the PATH
 * directories when on_path (it is put on PATH first). */
struct saved_dir
{
    std::string dir;
    struct stat st;
    explicit saved_dir(int count, bool on_path = false)
        : dir(tree_root() + (on_path ? "/path-bin" : "/bin") + std::to_string(count))
    {
        if (on_path)
        {
            const char *path = getenv("PATH");
            setenv("PATH", (dir + ":" + (path ? path : "")).c_str(), 1);
        }
        mkdir(dir.c_str(), 0755);
        for (int i = 0; i < count; i++)
        {
            char name[32];
            snprintf(name, sizeof(name), "/tool-%04d", i);
            close(open((dir + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
        }
        std::shared_ptr<const kelp::posix::directory_listing> scanned;
        if (stat(dir.c_str(), &st) || kelp::posix::list_directory(dir, st, scanned))
            abort();
        kelp::posix::save_listing(dir, st, scanned);
        kelp::posix::write_saved_listings(); /* read as the next run reads it */
    }
};

const saved_dir &saved(int count)
{
    static const saved_dir small(50), large(5000);
    return count == 50 ? small : large;
}

const saved_dir &saved_on_path(int count)
{
    static const saved_dir small(50, true), large(5000, true);
    return count == 50 ? small : large;
}

/* One lookup in the saved listing of d, loaded as a search loads it. */
void look_up_saved(benchmark::State &state, const saved_dir &d)
{
    const std::u16string asked = kelp::posix::fold_case(u"TOOL-0042.COM");
    for (auto _ : state)
    {
        auto listing = kelp::posix::load_saved_listing(d.dir, d.st);
        if (!listing)
            state.SkipWithError("no saved listing");
        else
            benchmark::DoNotOptimize(listing->find_folded(asked));
    }
}

void SavedListingLookup(benchmark::State &state)
{
    look_up_saved(state, saved((int)state.range(0)));
}
BENCHMARK(SavedListingLookup)->Arg(50)->Arg(5000);

/* The same for a PATH directory, whose entry is in the one file of the PATH directories:
 * that file is opened and read once per process, so what is left per directory is finding
 * and checking its entry. */
void PathListingLookup(benchmark::State &state)
{
    look_up_saved(state, saved_on_path((int)state.range(0)));
}
BENCHMARK(PathListingLookup)->Arg(50)->Arg(5000);

/* The probe a program search makes in each PATH directory that lacks the name: "dir\stem.*",
 * answered by the listing this process holds, whose names are walked for "stem." and "stem". */
void WildcardProbeMiss(benchmark::State &state)
{
    const saved_dir &d = saved_on_path((int)state.range(0));
    const std::u16string pattern = kelp::posix::unix_to_dos_path(d.dir) + u"\\nothing.*";
    WIN32_FIND_DATAW data;
    for (auto _ : state)
        if (HANDLE h = FindFirstFileW(pattern.c_str(), &data); h != INVALID_HANDLE_VALUE)
        {
            FindClose(h);
            state.SkipWithError("the probe matched");
        }
}
BENCHMARK(WildcardProbeMiss)->Arg(50)->Arg(5000);

void PathAndPathext(benchmark::State &state)
{
    WCHAR buffer[8192];
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(GetEnvironmentVariableW(u"PATH", buffer, 8192));
        benchmark::DoNotOptimize(GetEnvironmentVariableW(u"PATHEXT", buffer, 8192));
    }
}
BENCHMARK(PathAndPathext);

} // namespace
