/*
 * The UTF-16 <-> Unix conversion that every name, path, variable and line of output goes
 * through: a path of ASCII, the help text's size of ASCII, and a path with non-ASCII letters,
 * whose bytes take the decoder.
 */
#include "core/core.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

const std::string ascii_path = "/home/user/Documents/Quarterly report 2024.odt";
const std::string accented_path =
    "/home/user/Dokumente/Qu\xc3\xa4rterlicher Bericht \xc3\xa9t\xc3\xa9.odt";

void ToUnix(benchmark::State &state)
{
    const std::u16string text = state.range(0) == 2   ? kelp::posix::from_unix(accented_path)
                                : state.range(0) == 1 ? std::u16string(2000, u'x')
                                                      : kelp::posix::from_unix(ascii_path);
    for (auto _ : state)
        benchmark::DoNotOptimize(kelp::posix::to_unix(text));
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}
BENCHMARK(ToUnix)->Arg(0)->Arg(1)->Arg(2);

void FromUnix(benchmark::State &state)
{
    const std::string &text = state.range(0) ? accented_path : ascii_path;
    for (auto _ : state)
        benchmark::DoNotOptimize(kelp::posix::from_unix(text));
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}
BENCHMARK(FromUnix)->Arg(0)->Arg(1);

} // namespace
