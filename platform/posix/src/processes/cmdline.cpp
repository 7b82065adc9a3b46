/*
 * Splitting a Windows command line into argv, as the Windows C runtime (2008 and later) does
 * when it starts a program. CreateProcessW and shell execution hand Unix programs the argv a
 * Windows program would have seen.
 *
 * The rules:
 *   - The first argument (the program name) runs to the first blank outside double quotes;
 *     a double quote switches quoting on or off and is not copied; backslashes are literal.
 *   - Outside double quotes, blanks (space, tab) separate arguments; a run counts once.
 *   - A double quote switches quoted mode on or off and is not copied. In quoted mode, a
 *     double quote directly followed by another gives one literal quote, and quoted mode
 *     goes on.
 *   - 2n backslashes followed by a double quote give n backslashes, and the quote acts as
 *     above; 2n+1 backslashes followed by a double quote give n backslashes and a literal
 *     quote. Backslashes not followed by a double quote are literal.
 * Every other code unit passes through unchanged.
 */
#include "processes/processes.h"

namespace kelp::posix
{

namespace
{

bool is_blank(WCHAR c)
{
    return c == u' ' || c == u'\t';
}

const WCHAR *skip_blanks(const WCHAR *p)
{
    while (is_blank(*p))
        p++;
    return p;
}

/* The non-first arguments from p to the end, appended to args. */
void split_arguments(const WCHAR *p, std::vector<std::u16string> &args)
{
    for (p = skip_blanks(p); *p; p = skip_blanks(p))
    {
        std::u16string arg;
        bool quoted = false;
        while (*p && (quoted || !is_blank(*p)))
        {
            if (*p == u'\\')
            {
                size_t count = 0;
                while (*p == u'\\')
                {
                    count++;
                    p++;
                }
                if (*p != u'"')
                {
                    arg.append(count, u'\\');
                    continue;
                }
                arg.append(count / 2, u'\\');
                if (count % 2)
                {
                    arg += u'"';
                    p++;
                    continue;
                }
            }
            if (*p == u'"')
            {
                if (quoted && p[1] == u'"')
                {
                    arg += u'"';
                    p += 2;
                }
                else
                {
                    quoted = !quoted;
                    p++;
                }
                continue;
            }
            arg += *p++;
        }
        args.push_back(std::move(arg));
    }
}

} // namespace

std::vector<std::u16string> split_command_line(const WCHAR *command_line)
{
    std::vector<std::u16string> args;
    if (!command_line || !*command_line)
        return args;

    const WCHAR *p = command_line;
    std::u16string program;
    bool quoted = false;
    for (; *p && (quoted || !is_blank(*p)); p++)
    {
        if (*p == u'"')
            quoted = !quoted;
        else
            program += *p;
    }
    args.push_back(std::move(program));
    split_arguments(p, args);
    return args;
}

std::vector<std::u16string> split_parameters(const WCHAR *parameters)
{
    std::vector<std::u16string> args;
    if (parameters)
        split_arguments(parameters, args);
    return args;
}

} // namespace kelp::posix
