/*
 * The process entry: the Unix main() that hands the program its UTF-16 argument vector.
 * A library of its own, linked only into programs, so that test binaries keep their main().
 */
#include "text/text.h"

#include <cxxabi.h>
#include <exception>
#include <stdio.h>
#include <unistd.h>

extern "C" int wmain(int argc, WCHAR **argv);

/*
 * What an exception that nothing catches ends in, in place of the C++ runtime's default: that
 * one prints the exception's type demangled, and its demangler brings 3 KiB of relocated
 * tables, which every run of the program pays a page fault for at load. This one names the
 * type as the runtime knows it (mangled) and aborts, as the default does. The runtime reads
 * its handler from this variable; a program that defines it keeps the default out of the
 * link.
 */
[[noreturn]] static void report_uncaught_exception()
{
    const std::type_info *type = abi::__cxa_current_exception_type();
    fprintf(stderr, "terminate called after throwing an instance of '%s'\n",
            type ? type->name() : "(none)");
    abort();
}

namespace __cxxabiv1
{
std::terminate_handler __terminate_handler = report_uncaught_exception;
}

int main(int argc, char **argv)
{
    /* No setlocale: the layer converts text and folds case by rules of its own and names the
     * locales it needs (utf8_locale, the code page of LC_ALL/LC_CTYPE/LANG), so loading the
     * user's locale would only cost every start its files. */
    /* One block for the pointers and all the strings, sized by a first pass: nothing here
     * is ever freed, and nothing else is allocated, so that a shortage has one way out. */
    size_t chars = 0;
    for (int i = 0; i < argc; i++)
        chars += kelp::posix::from_unix(argv[i], strlen(argv[i]), nullptr) + 1;
    auto **wargv = (WCHAR **)malloc(sizeof(WCHAR *) * ((size_t)argc + 1) + chars * sizeof(WCHAR));
    if (!wargv)
    {
        fputs("start: out of memory\n", stderr);
        return 1;
    }
    auto *text = (WCHAR *)(wargv + argc + 1);
    for (int i = 0; i < argc; i++)
    {
        wargv[i] = text;
        text += kelp::posix::from_unix(argv[i], strlen(argv[i]), text);
        *text++ = 0;
    }
    wargv[argc] = nullptr;

    ExitProcess((UINT)wmain(argc, wargv));
}
