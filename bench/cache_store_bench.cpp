/*
 * The store's reading, per file and per entry: store_file::read of a file of one entry (a
 * directory listing of 10, 1,000 and 100,000 names is about 0.2, 27 and 2,700 KiB), and the
 * finding of an entry in a file already read, which checks the entry's bytes.
 */
#include "files/cache_store.h"
#include "files/files.h"
#include "temp_tree.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace
{

/* The folder of the store for the benchmarks, with one file per payload size. */
struct store_tree : kelp::bench::temp_tree
{
    int folder = -1;
    store_tree() { folder = kelp::posix::open_cache_folder(path, "bench", true); }
    ~store_tree() { close(folder); }
};

const store_tree &tree()
{
    static const store_tree t;
    return t;
}

/* The name of a file holding one entry of `size` bytes, saved on the first call. */
std::string file_of(size_t size)
{
    std::string name = "entry-" + std::to_string(size);
    static std::string payload;
    if (kelp::posix::store_file::read(tree().folder, name.c_str()).empty())
    {
        payload.assign(size, 'x');
        if (!kelp::posix::save_entries(tree().folder, name.c_str(),
                                       {{"/usr/bin", {{"", {}}}, payload}}, 1))
            abort();
    }
    return name;
}

void StoreFileRead(benchmark::State &state)
{
    std::string name = file_of((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(kelp::posix::store_file::read(tree().folder, name.c_str()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(StoreFileRead)->Arg(200)->Arg(27 << 10)->Arg(2700 << 10);

void StoreEntryFind(benchmark::State &state)
{
    kelp::posix::store_file file =
        kelp::posix::store_file::read(tree().folder, file_of((size_t)state.range(0)).c_str());
    kelp::posix::store_entry e;
    for (auto _ : state)
        if (!file.find("/usr/bin", e))
            state.SkipWithError("not found");
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(StoreEntryFind)->Arg(200)->Arg(27 << 10)->Arg(2700 << 10);

} // namespace
