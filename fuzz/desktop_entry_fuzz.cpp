/*
 * The desktop-entry parser and the Exec line on any file text: a parsed entry's Exec either
 * is refused or expands to an argv in which the file to open is exactly one argument or part
 * of exactly one, never split and never doubled. The reading of the types alone, for a
 * folder's index, takes the same text and gives the same type, hiding and MIME types.
 *
 * Input: the text of a desktop file.
 */
#include "fuzz_target.h"

#include "xdg/desktop_entry.h"

using namespace kelp::posix::xdg;

KELP_FUZZ_TARGET(desktop_entry)
{
    desktop_entry entry, types;
    bool parsed = parse_desktop_entry(kelp::fuzz::text(data, size), entry);
    FUZZ_CHECK(parse_desktop_entry_types(kelp::fuzz::text(data, size), types) == parsed);
    if (!parsed)
        return 0;
    FUZZ_CHECK(types.application == entry.application && types.hidden == entry.hidden &&
               types.mime_types == entry.mime_types);
    entry.path = "/usr/share/applications/fuzz.desktop";

    /* A file name that a shell or a careless splitter would take apart. */
    const std::string target = "/tmp/a b;c'd\"e$(f)`g`\\h %f\x01";
    for (const std::string *field : {&entry.exec, &entry.name, &entry.icon, &entry.path})
        if (field->find(target) != std::string::npos)
            return 0;

    std::vector<std::string> args;
    bool split = split_exec(entry.exec, args);
    std::vector<std::string> argv;
    bool expanded = expand_exec(entry, target, argv);
    FUZZ_CHECK(split || !expanded);
    if (!expanded)
        return 0;
    FUZZ_CHECK(!argv.empty() && !argv[0].empty());
    size_t holding = 0, occurrences = 0;
    for (const std::string &arg : argv)
    {
        size_t n = 0;
        for (size_t at = arg.find(target); at != std::string::npos; at = arg.find(target, at + 1))
            n++;
        occurrences += n;
        holding += n > 0;
    }
    FUZZ_CHECK(occurrences == 1 && holding == 1);
    return 0;
}
