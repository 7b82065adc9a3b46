/*
 * The cost of a system text as a failure message asks for it (FormatMessageW from the system,
 * language 0, the file name as insert): a text found in the UI language's own table, and the
 * longest road, a language without a table of its own that walks every step of the lookup
 * before it reads English.
 */
#include <windows.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>

namespace
{

void format_in(benchmark::State &state, const char *locale, DWORD code)
{
    setenv("LC_ALL", locale, 1);
    DWORD_PTR args[] = {(DWORD_PTR)u"Z:\\home\\user\\notes.txt"};
    for (auto _ : state)
    {
        WCHAR *text = nullptr;
        DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                   nullptr, code, 0, (LPWSTR)&text, 0, (va_list *)args);
        benchmark::DoNotOptimize(len);
        LocalFree(text);
    }
    unsetenv("LC_ALL");
}

void SystemTextEnglish(benchmark::State &state)
{
    format_in(state, "C", ERROR_FILE_NOT_FOUND);
}
BENCHMARK(SystemTextEnglish);

void SystemTextGerman(benchmark::State &state)
{
    format_in(state, "de_DE.UTF-8", ERROR_NO_ASSOCIATION);
}
BENCHMARK(SystemTextGerman);

void SystemTextGeorgianReadsEnglish(benchmark::State &state)
{
    format_in(state, "ka_GE.UTF-8", ERROR_NO_ASSOCIATION);
}
BENCHMARK(SystemTextGeorgianReadsEnglish);

} // namespace
