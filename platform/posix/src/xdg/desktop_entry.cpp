/*
 * Desktop entry parsing and the Exec key.
 *
 * Exec (Desktop Entry Specification, "The Exec key"): after the string escapes, the value is
 * split at blanks; an argument may be enclosed in double quotes, inside which '"', '`', '$'
 * and '\' are escaped with a backslash. Outside quotes we also take a backslash as escaping
 * the next character and single quotes as quoting literally, as the common desktop
 * libraries do, so that entries written for them keep working. Field codes are expanded per
 * argument after splitting, never by a shell:
 *   %f %u  the one file (a local file is passed as its path for both)
 *   %F %U  the files, as an argument of their own
 *   %i     "--icon" and the Icon value, when there is one; an argument of its own
 *   %c     the translated Name;  %k  the desktop file's location;  %%  a literal '%'
 *   %d %D %n %N %v %m  deprecated: removed
 * Any other code makes the entry invalid. A line without a file code gets the file appended.
 * A file code in a quoted (or escaped) argument makes the entry invalid too: such an argument
 * is typically code for a shell (sh -c "tool %f"), where a file name would become commands.
 */
#include "desktop_entry.h"
#include "key_file.h"
#include "files/files.h"

#include <algorithm>
#include <functional>
#include <stdint.h>

namespace kelp::posix::xdg
{
namespace
{

bool is_true(std::string_view value)
{
    return value == "true" || value == "1";
}

bool is_deprecated_code(char c)
{
    return c == 'd' || c == 'D' || c == 'n' || c == 'N' || c == 'v' || c == 'm';
}

/* Calls visit for each key of the [Desktop Entry] group: false when the text is malformed or
 * has no such group. */
bool parse_entry_group(
    std::string_view text,
    const std::function<void(std::string_view key, std::string_view value)> &visit)
{
    bool found = false;
    bool ok =
        parse_key_file(text,
                       [&](std::string_view group, std::string_view key, std::string_view value)
                       {
                           if (group != "Desktop Entry")
                               return;
                           found = true;
                           visit(key, value);
                       });
    return ok && found;
}

} // namespace

bool parse_desktop_entry(std::string_view text, desktop_entry &entry)
{
    std::string type;
    /* Of the Name keys, the one for the best locale variant is kept (the plain Name ranks after
     * them all), a later line replacing an earlier one of the same locale: an entry translates
     * its Name into dozens of languages, and one of them is wanted. */
    const std::vector<std::string> variants = message_locale_variants();
    size_t best = SIZE_MAX;
    bool ok = parse_entry_group(
        text,
        [&](std::string_view key, std::string_view value)
        {
            if (key == "Type")
                type = unescape_value(value);
            else if (key == "Exec")
                entry.exec = unescape_value(value);
            else if (key == "TryExec")
                entry.try_exec = unescape_value(value);
            else if (key == "Path")
                entry.working_dir = unescape_value(value);
            else if (key == "Icon")
                entry.icon = unescape_value(value);
            else if (key == "Terminal")
                entry.terminal = is_true(value);
            else if (key == "DBusActivatable")
                entry.dbus_activatable = is_true(value);
            else if (key == "Hidden")
                entry.hidden = is_true(value);
            else if (key == "MimeType")
                entry.mime_types = split_list(value);
            else if (key == "Name" || (key.compare(0, 5, "Name[") == 0 && key.back() == ']'))
            {
                std::string_view locale = key.size() == 4 ? "" : key.substr(5, key.size() - 6);
                size_t rank =
                    std::find(variants.begin(), variants.end(), locale) - variants.begin();
                if ((rank < variants.size() || locale.empty()) && rank <= best)
                {
                    best = rank;
                    entry.name = unescape_value(value);
                }
            }
        });
    if (!ok)
        return false;
    entry.application = type == "Application";
    if (best == SIZE_MAX)
        entry.name.clear();
    return true;
}

bool parse_desktop_entry_types(std::string_view text, desktop_entry &entry)
{
    return parse_entry_group(text,
                             [&](std::string_view key, std::string_view value)
                             {
                                 if (key == "Type")
                                     entry.application = unescape_value(value) == "Application";
                                 else if (key == "Hidden")
                                     entry.hidden = is_true(value);
                                 else if (key == "MimeType")
                                     entry.mime_types = split_list(value);
                             });
}

bool split_exec(std::string_view exec, std::vector<std::string> &args, std::vector<bool> *quoted)
{
    args.clear();
    if (quoted)
        quoted->clear();
    std::string current;
    bool in_arg = false, current_quoted = false;
    auto end_arg = [&]
    {
        args.push_back(current);
        if (quoted)
            quoted->push_back(current_quoted);
        current.clear();
        current_quoted = false;
    };
    for (size_t i = 0; i < exec.size(); i++)
    {
        char c = exec[i];
        if (c == ' ' || c == '\t' || c == '\n')
        {
            if (in_arg)
                end_arg();
            in_arg = false;
            continue;
        }
        in_arg = true;
        current_quoted = current_quoted || c == '"' || c == '\'' || c == '\\';
        if (c == '"')
        {
            for (i++;; i++)
            {
                if (i >= exec.size())
                    return false;
                if (exec[i] == '"')
                    break;
                if (exec[i] == '\\' && i + 1 < exec.size() &&
                    (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' ||
                     exec[i + 1] == '\\'))
                    i++;
                current += exec[i];
            }
        }
        else if (c == '\'')
        {
            size_t close = exec.find('\'', i + 1);
            if (close == std::string_view::npos)
                return false;
            current += exec.substr(i + 1, close - i - 1);
            i = close;
        }
        else if (c == '\\' && i + 1 < exec.size())
            current += exec[++i];
        else
            current += c;
    }
    if (in_arg)
        end_arg();
    return !args.empty() && !args[0].empty() && args[0].find('=') == std::string::npos;
}

namespace
{

/* expand_exec on the arguments that split_exec made of the entry's Exec. */
bool expand_args(const desktop_entry &entry, const std::vector<std::string> &args,
                 const std::vector<bool> &quoted, const std::string &target,
                 std::vector<std::string> &argv)
{
    /* The line itself names the program: a field code there would let the file, the Name or
     * the Icon choose what runs. */
    for (size_t i = 0; i < args[0].size(); i++)
        if (args[0][i] == '%' && (++i == args[0].size() || args[0][i] != '%'))
            return false;
    argv.clear();
    int file_codes = 0;
    for (size_t n = 0; n < args.size(); n++)
    {
        const std::string &arg = args[n];
        if (!quoted[n] && (arg == "%F" || arg == "%U"))
        {
            file_codes++;
            argv.push_back(target);
            continue;
        }
        if (arg == "%i")
        {
            if (!entry.icon.empty())
            {
                argv.push_back("--icon");
                argv.push_back(entry.icon);
            }
            continue;
        }
        std::string out;
        bool only_deprecated = false;
        for (size_t i = 0; i < arg.size(); i++)
        {
            if (arg[i] != '%')
            {
                out += arg[i];
                continue;
            }
            if (++i == arg.size())
                return false;
            char code = arg[i];
            if (code == '%')
                out += '%';
            else if ((code == 'f' || code == 'u') && !quoted[n])
            {
                file_codes++;
                out += target;
            }
            else if (code == 'c')
                out += entry.name;
            else if (code == 'k')
                out += entry.path;
            else if (is_deprecated_code(code))
                only_deprecated = true;
            else
                return false; /* unknown, %F %U %i in a longer argument, a quoted file */
        }
        /* An argument that was nothing but deprecated codes disappears with them. */
        if (out.empty() && only_deprecated)
            continue;
        argv.push_back(out);
    }
    if (file_codes > 1 || argv.empty())
        return false;
    if (!file_codes)
        argv.push_back(target);
    return true;
}

} // namespace

bool expand_exec(const desktop_entry &entry, const std::string &target,
                 std::vector<std::string> &argv)
{
    if (!entry.exec_args.empty())
        return expand_args(entry, entry.exec_args, entry.exec_quoted, target, argv);
    std::vector<std::string> args;
    std::vector<bool> quoted;
    return split_exec(entry.exec, args, &quoted) && expand_args(entry, args, quoted, target, argv);
}

bool is_launchable(desktop_entry &entry, const std::string &search_path)
{
    if (!entry.application || entry.hidden)
        return false;
    if (!entry.try_exec.empty() && find_program(entry.try_exec, search_path).empty())
        return false;
    if (entry.exec.empty())
        return entry.dbus_activatable;
    std::vector<std::string> &args = entry.exec_args;
    std::vector<std::string> argv;
    if (!split_exec(entry.exec, args, &entry.exec_quoted) ||
        !expand_args(entry, args, entry.exec_quoted, "", argv))
    {
        args.clear();
        return false;
    }
    std::string program = find_program(args[0], search_path);
    /* A "%%" in the name is a '%' in the argv that runs: that name is looked up again then. */
    if (args[0].find('%') == std::string::npos)
        entry.program = program;
    return !program.empty();
}

} // namespace kelp::posix::xdg
