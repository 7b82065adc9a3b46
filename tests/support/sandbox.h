/*
 * The world of one end-to-end test of `start`: a temporary directory with its own HOME, XDG
 * directories (empty, so that no association of the machine's desktop is ever used), a
 * working directory, a bin directory on PATH, the English catalogue in a UTF-8 locale, and
 * the report helper at hand.
 */
#ifndef KELP_TEST_SANDBOX_H
#define KELP_TEST_SANDBOX_H

#include "run.h"

#include <string>
#include <vector>

namespace kelp::test
{

/* "/a/b" -> "Z:\a\b", the DOS name the layer gives a Unix path. */
inline std::string dos(const std::string &unix_path)
{
    std::string out = "Z:";
    for (char c : unix_path)
        out += c == '/' ? '\\' : c;
    return out;
}

/* Ended by its own choice: no signal, no timeout, no report of a sanitizer build. */
inline bool ended_soundly(const run_result &r)
{
    return !r.timed_out && r.status < 128 && r.err.find("Sanitizer") == std::string::npos &&
           r.err.find("runtime error:") == std::string::npos;
}

struct sandbox
{
    temp_dir root;
    std::string work = root.mkdir("work"); /* the current directory */
    std::string bin = root.mkdir("bin");   /* PATH */

    /* KELPDEBUG as given ("" = the defaults, err records only). */
    run_options options(const std::string &debug = "") const
    {
        run_options o;
        o.env = {{"HOME", root.mkdir("home")},
                 {"XDG_CONFIG_HOME", root.mkdir("home/.config")},
                 {"XDG_DATA_HOME", root.mkdir("home/.local/share")},
                 {"XDG_CONFIG_DIRS", root.mkdir("etc/xdg")},
                 {"XDG_DATA_DIRS", root.mkdir("usr/share")},
                 {"PATH", bin},
                 {"PATHEXT", ".COM;.EXE;.BAT;"},
                 {"LC_ALL", "C.UTF-8"}};
        o.unset = {"DISPLAY",     "WAYLAND_DISPLAY", "LANG",        "LANGUAGE",     "LC_MESSAGES",
                   "KELP_REPORT", "KELP_EXIT",       "KELP_SIGNAL", "KELP_SLEEP_MS"};
        if (!debug.empty())
            o.env["KELPDEBUG"] = debug;
        o.cwd = work;
        return o;
    }

    /* The report helper, as a DOS path that start takes as it is. */
    static std::string report() { return dos(helper("report")); }
};

} // namespace kelp::test

#endif
