/*
 * What the diagnostics cost: a record of a class that is off on a resolved channel, a record
 * that is on (written to /dev/null), the debug form of a string, and the settings lookup that
 * a channel with a setting of its own pays on every record, among 1,000 settings.
 */
#include <kelp/debug.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace
{

/* KELPDEBUG is read once, on the first query of the process: the 1,000 settings must be in
 * place before anything logs. The benchmark's own channel "bench" has none of them. */
const bool settings_made = []
{
    std::string value;
    char item[32];
    for (int i = 0; i < 1000; i++)
    {
        snprintf(item, sizeof(item), "%strace+bench%04d", i ? "," : "", i);
        value += item;
    }
    return setenv("KELPDEBUG", value.c_str(), 1) == 0;
}();

KELP_DECLARE_DEBUG_CHANNEL(bench);
struct __kelp_debug_channel __kelp_dbch_bench0500 = {0xff, "bench0500"};

const WCHAR path[] = u"Z:\\home\\user\\Documents\\Quarterly report 2024.odt";

void disabled_trace_record(benchmark::State &state)
{
    TRACE_(bench)("resolving the channel\n");
    for (auto _ : state)
    {
        TRACE_(bench)("file %s\n", debugstr_w(path));
        /* the flags byte is read again on each pass, as it is in real code between calls */
        benchmark::ClobberMemory();
    }
}
BENCHMARK(disabled_trace_record);

/* Standard error goes to /dev/null for the run: header and text, two writes per record. */
void enabled_record_to_dev_null(benchmark::State &state)
{
    fflush(stderr);
    int saved = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    int i = 0;
    for (auto _ : state)
        ERR_(bench)("record %d of %s\n", i++, "the benchmark");
    dup2(saved, 2);
    close(null);
    close(saved);
}
BENCHMARK(enabled_record_to_dev_null);

void debug_form_of_a_path(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(kelp_dbgstr_wn(path, -1));
}
BENCHMARK(debug_form_of_a_path);

void settings_lookup_among_1000(benchmark::State &state)
{
    if (!settings_made)
        state.SkipWithError("KELPDEBUG could not be set");
    for (auto _ : state)
        benchmark::DoNotOptimize(__kelp_dbg_get_channel_flags(&__kelp_dbch_bench0500));
}
BENCHMARK(settings_lookup_among_1000);

/* A channel with a setting keeps 0xff in its byte, so a record of a class that is off for it
 * still pays the lookup of the setting, though not its arguments. */
void disabled_record_on_a_channel_with_a_setting(benchmark::State &state)
{
    for (auto _ : state)
    {
        WARN_(bench0500)("file %s\n", debugstr_w(path));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(disabled_record_on_a_channel_with_a_setting);

} // namespace
