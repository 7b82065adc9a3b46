/*
 * Desktop entries (Desktop Entry Specification 1.5): the keys an application launch needs,
 * the Exec line split into arguments and its field codes expanded for one file or URL.
 */
#ifndef KELP_POSIX_XDG_DESKTOP_ENTRY_H
#define KELP_POSIX_XDG_DESKTOP_ENTRY_H

#include <string>
#include <string_view>
#include <vector>

namespace kelp::posix::xdg
{

struct desktop_entry
{
    std::string path;                    /* where the file is */
    bool application = false;            /* Type=Application */
    bool hidden = false;                 /* Hidden=true: as if deleted */
    bool terminal = false;               /* Terminal=true */
    bool dbus_activatable = false;       /* DBusActivatable=true: started over the session bus */
    std::string exec;                    /* Exec, string escapes applied */
    std::string try_exec;                /* TryExec */
    std::string working_dir;             /* Path */
    std::string name;                    /* Name, translated for the message locale */
    std::string icon;                    /* Icon */
    std::vector<std::string> mime_types; /* MimeType */
    std::string program; /* where is_launchable found Exec's program, unless "%%" names it */
    /* Exec as is_launchable split it, which expand_exec then expands without splitting it
     * again: the arguments, and whether each was quoted. */
    std::vector<std::string> exec_args;
    std::vector<bool> exec_quoted;
};

/* The [Desktop Entry] group of a desktop file's text (any bytes; the fuzzing entry point).
 * False when the file is malformed or has no such group. */
bool parse_desktop_entry(std::string_view text, desktop_entry &entry);

/* Only Type, Hidden and MimeType of the group, for an index of types: the translations and
 * the rest of a real entry are most of its text. False as above. */
bool parse_desktop_entry_types(std::string_view text, desktop_entry &entry);

/* Exec split into arguments by the quoting rules, field codes still in place. False for a
 * line that cannot be split (an open quote) or that has no program. `quoted`, when given,
 * tells for each argument whether any of it was quoted or escaped. */
bool split_exec(std::string_view exec, std::vector<std::string> &args,
                std::vector<bool> *quoted = nullptr);

/*
 * The argv that opens `target` (a local path or a URL) with the entry: field codes
 * expanded, each file in exactly one argument, the target appended when the line has no
 * file code. False when the Exec line is invalid (unknown field code, %F/%U/%i not alone,
 * more than one file code, a file code in a quoted argument).
 */
bool expand_exec(const desktop_entry &entry, const std::string &target,
                 std::vector<std::string> &argv);

/* An entry that can be launched: Type=Application, not hidden, a TryExec (if any) that is
 * found and executable, and a valid Exec whose program is found on `search_path` (where, is
 * kept in the entry's program); for an entry that the session bus starts, an Exec only if it
 * has one. */
bool is_launchable(desktop_entry &entry, const std::string &search_path);

} // namespace kelp::posix::xdg

#endif
