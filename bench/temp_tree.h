/*
 * Temporary folders for the benchmarks' fixtures, below $TMPDIR (else /tmp), removed with
 * everything in them.
 */
#ifndef KELP_BENCH_TEMP_TREE_H
#define KELP_BENCH_TEMP_TREE_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace kelp::bench
{

/* A new empty folder; a benchmark without one cannot run, so a failure aborts. */
inline std::string make_temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelp-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        abort();
    return buf.data();
}

inline void remove_tree(const std::string &dir)
{
    nftw(
        dir.c_str(),
        [](const char *name, const struct stat *, int, struct FTW *) { return remove(name); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

/* A folder made with the object and removed with it. */
struct temp_tree
{
    std::string path = make_temp_dir();
    temp_tree() = default;
    temp_tree(const temp_tree &) = delete;
    temp_tree &operator=(const temp_tree &) = delete;
    ~temp_tree() { remove_tree(path); }
};

} // namespace kelp::bench

#endif
