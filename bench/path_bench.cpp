/*
 * The cost of finding files as Windows does: DOS wildcard matching, and the case-insensitive
 * lookup in a directory of 5,000 files. A lookup with the exact spelling is one stat; one that
 * misses scans the directory once, after which further misses in it are served by the listing
 * cache (compare ResolveCaseMiss and ResolveCaseHundredMisses with ResolveCaseMissRescanned,
 * which forces the scan on every lookup).
 */
#include "files/files.h"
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

/* resolve_case without the stat: 0 or the error of the miss. */
DWORD resolve_case(std::string &path)
{
    struct stat st;
    return kelp::posix::resolve_case(path, st);
}

/* A directory of 5,000 files named file0000.txt ... and Target.Exe, made once and removed at
 * exit. */
struct big_dir : kelp::bench::temp_tree
{
    big_dir()
    {
        for (int i = 0; i < 5000; i++)
        {
            char name[32];
            snprintf(name, sizeof(name), "/file%04d.txt", i);
            close(open((path + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        }
        close(open((path + "/Target.Exe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
    }
};

const std::string &big_directory()
{
    static const big_dir dir;
    return dir.path;
}

void WildcardMatch(benchmark::State &state)
{
    const struct
    {
        const char16_t *pattern, *name;
    } cases[] = {
        {u"notepad.*", u"notepad.exe"},       {u"notepad.*", u"notepad"},
        {u"notepad.*", u"nslookup.exe"},      {u"*.txt", u"Release Notes.TXT"},
        {u"r?port*.d?c", u"report-2024.doc"}, {u"*a*a*a*b", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {u"caf\u00c9*", u"caf\u00e9.txt"},
    };
    for (auto _ : state)
        for (const auto &c : cases)
            benchmark::DoNotOptimize(kelp::posix::dos_wildcard_match(c.pattern, c.name));
    state.SetItemsProcessed(state.iterations() * (int64_t)(sizeof(cases) / sizeof(cases[0])));
}
BENCHMARK(WildcardMatch);

void ResolveCaseHit(benchmark::State &state)
{
    const std::string path = big_directory() + "/Target.Exe";
    for (auto _ : state)
    {
        std::string p = path;
        benchmark::DoNotOptimize(resolve_case(p));
    }
}
BENCHMARK(ResolveCaseHit);

void ResolveCaseMiss(benchmark::State &state)
{
    const std::string path = big_directory() + "/TARGET.EXE";
    for (auto _ : state)
    {
        std::string p = path;
        if (resolve_case(p))
            state.SkipWithError("not found");
    }
}
BENCHMARK(ResolveCaseMiss);

void ResolveCaseHundredMisses(benchmark::State &state)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 100; i++)
    {
        char name[32];
        snprintf(name, sizeof(name), "/FILE%04d.TXT", i * 37);
        paths.push_back(big_directory() + name);
    }
    for (auto _ : state)
        for (const auto &path : paths)
        {
            std::string p = path;
            benchmark::DoNotOptimize(resolve_case(p));
        }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(ResolveCaseHundredMisses);

/* The price of one scan: the directory's time is moved before each lookup, so that the
 * cached listing no longer counts. */
void ResolveCaseMissRescanned(benchmark::State &state)
{
    const std::string dir = big_directory(), path = dir + "/TARGET.EXE";
    timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    long tick = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        times[1] = {1000000000 + tick++, 0};
        utimensat(AT_FDCWD, dir.c_str(), times, 0);
        state.ResumeTiming();
        std::string p = path;
        benchmark::DoNotOptimize(resolve_case(p));
    }
}
BENCHMARK(ResolveCaseMissRescanned);

/* The full form of the names a program search makes: a PATH entry, a probe in it, and a
 * relative name with "." and ".." in it. */
void FullPathName(benchmark::State &state)
{
    static const char16_t *const names[] = {u"Z:\\usr\\local\\bin", u"Z:\\usr\\bin\\true.COM",
                                            u"sub\\..\\.\\notes.txt"};
    const char16_t *name = names[state.range(0)];
    WCHAR buffer[MAX_PATH];
    for (auto _ : state)
        benchmark::DoNotOptimize(GetFullPathNameW(name, MAX_PATH, buffer, nullptr));
}
BENCHMARK(FullPathName)->Arg(0)->Arg(1)->Arg(2);

/* The program search's probe: "stem.*" where stem exists (one stat), and where only another
 * spelling or nothing matches (the cached listing). */
void FindProbe(benchmark::State &state)
{
    static const char16_t *const stems[] = {u"\\file0042.txt.*", u"\\target.*", u"\\nothing.*"};
    const std::u16string pattern =
        kelp::posix::unix_to_dos_path(big_directory()) + stems[state.range(0)];
    WIN32_FIND_DATAW data;
    for (auto _ : state)
    {
        HANDLE h = FindFirstFileW(pattern.c_str(), &data);
        if (h != INVALID_HANDLE_VALUE)
            FindClose(h);
    }
}
BENCHMARK(FindProbe)->Arg(0)->Arg(1)->Arg(2);

} // namespace

BENCHMARK_MAIN();
