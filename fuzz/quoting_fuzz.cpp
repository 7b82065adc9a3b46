/*
 * The launcher's quoting against the platform's splitting: any arguments joined by
 * build_command_line come back unchanged from the Windows C runtime's rules, both as a
 * parameter string and behind the quoted program name that direct creation puts in front.
 *
 * Input: the arguments, separated by NUL bytes, each converted from bytes as the process
 * entry converts argv (invalid UTF-8 becomes lone surrogates, so every code unit class
 * occurs).
 */
#include "fuzz_target.h"

#include "start.h"
#include "processes/processes.h"

using kelp::posix::from_unix;

KELP_FUZZ_TARGET(quoting)
{
    std::vector<std::u16string> args;
    if (size)
        for (const std::string &field : kelp::fuzz::fields(data, size))
            args.push_back(from_unix(field));

    std::vector<const WCHAR *> argv;
    for (const auto &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);

    WCHAR *line = build_command_line(argv.data());
    FUZZ_CHECK(line != nullptr);
    FUZZ_CHECK(kelp::posix::split_parameters(line) == args);

    /* Direct creation's command line: "\"file\" params"; a path holds no double quote. */
    std::u16string program = u"Z:\\a dir\\prog.exe";
    std::u16string command = u"\"" + program + u"\" " + line;
    std::vector<std::u16string> expected{program};
    expected.insert(expected.end(), args.begin(), args.end());
    FUZZ_CHECK(kelp::posix::split_command_line(command.c_str()) == expected);
    free(line);
    return 0;
}
