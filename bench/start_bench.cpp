/*
 * The launcher's own work per launch: quoting the target's arguments, and the program
 * search over PATH (one wildcard probe per entry, then a test per suffix where it matched).
 */
#include "start.h"
#include "files/listings/listings.h"
#include "scoped_env.h"
#include "temp_tree.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

std::vector<std::u16string> typical_arguments()
{
    return {u"-o", u"out file.txt", u"--verbose", u"Z:\\home\\user\\doc.txt", u"say \"hi\""};
}

std::vector<std::u16string> long_arguments()
{
    std::vector<std::u16string> args;
    for (int i = 0; i < 1000; i++)
        args.push_back(u"arg with spaces \"and quotes\" and trailing backslashes\\\\" +
                       std::u16string(40, u'x'));
    return args;
}

// Builds the null-ended pointer array once, outside the timed loop, so that a pass costs one
// build_command_line and the free of its result. The pointers lead into the strings of args, which
// must therefore outlive the loop; the temporary vectors that the callers pass live until this
// call returns.
void quote(benchmark::State &state, const std::vector<std::u16string> &args)
{
    std::vector<const WCHAR *> argv;
    size_t bytes = 0;
    for (const auto &a : args)
    {
        argv.push_back(a.c_str());
        // Counts the UTF-16 input only, without terminators or added quoting: u"-o" is 2 units, 4
        // bytes.
        bytes += a.size() * sizeof(WCHAR);
    }
    argv.push_back(nullptr);
    for (auto _ : state)
    {
        WCHAR *line = build_command_line(argv.data());
        benchmark::DoNotOptimize(line);
        free(line);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

void BM_build_command_line_typical(benchmark::State &state)
{
    quote(state, typical_arguments());
}
BENCHMARK(BM_build_command_line_typical);

void BM_build_command_line_long(benchmark::State &state)
{
    quote(state, long_arguments());
}
BENCHMARK(BM_build_command_line_long);

/* Counts PATH entries the way the program sees them (the current directory included). */
size_t path_entries()
{
    const char *path = getenv("PATH");
    size_t n = 2;
    for (const char *p = path ? path : ""; *p; p++)
        n += *p == ':';
    return n;
}

void search(benchmark::State &state, const char16_t *name)
{
    // PATH is read here, so a caller that replaces it must do so before calling.
    size_t entries = path_entries();
    for (auto _ : state)
    {
        // Null again on each pass, so that the free below never sees the pointer of an earlier
        // pass.
        WCHAR *found = nullptr;
        benchmark::DoNotOptimize(search_path(name, &found));
        free(found);
    }
    state.counters["entries"] = (double)entries;
    // The rate is entries times iterations over time, and the inversion turns it into seconds per
    // entry: 501 entries at 1 ms a search show about 2 us.
    state.counters["per_entry"] =
        benchmark::Counter((double)entries, benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

/* The machine's own PATH: a program in it, and a name in none of its directories. */
void BM_search_path_machine_found(benchmark::State &state)
{
    search(state, u"sh");
}
BENCHMARK(BM_search_path_machine_found);

void BM_search_path_machine_missing(benchmark::State &state)
{
    search(state, u"kelp-no-such-program");
}
BENCHMARK(BM_search_path_machine_missing);

/*
 * The warm search of a long PATH: N directories of a few names each, the program in the last
 * one spelled PROG, so that every directory's listing is needed. The directories are left
 * alone for the settle time before the first search saves their listings in a cache home of
 * the benchmark's own; every search after it reads them as a run that changed nothing does.
 */
void BM_search_path_saved_listings(benchmark::State &state)
{
    kelp::bench::temp_tree tree;
    std::string path;
    for (int i = 0; i < state.range(0); i++)
    {
        std::string dir = tree.path + "/d" + std::to_string(i);
        mkdir(dir.c_str(), 0755);
        for (const char *name : {"/tool", "/helper.sh", "/README"})
            close(creat((dir + name + std::to_string(i)).c_str(), 0644));
        path += (i ? ":" : "") + dir;
    }
    close(creat((tree.path + "/d" + std::to_string(state.range(0) - 1) + "/PROG").c_str(), 0755));
    scoped_env env;
    env.set("PATH", path.c_str())
        .set("PATHEXT", ".COM;.EXE;.BAT;")
        .set("XDG_CACHE_HOME", (tree.path + "/cache").c_str());
    sleep(3);
    WCHAR *found = nullptr;
    search_path(u"prog", &found); /* lists every directory and saves the listings */
    free(found);
    kelp::posix::write_saved_listings(); /* as the end of that run would */
    search(state, u"prog");
}
BENCHMARK(BM_search_path_saved_listings)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

} // namespace
