/*
 * The world of the end-to-end tests of opening documents: a sandbox with a small MIME
 * database, the report helper on PATH as "fixture-app", desktop entries and mimeapps.list
 * files made to order, and the trace records that tell which application was chosen.
 */
#ifndef KELP_TEST_SHELL_WORLD_H
#define KELP_TEST_SHELL_WORLD_H

#include "background.h"
#include "run.h"
#include "sandbox.h"
#include "trace_records.h"

#include <string>
#include <unistd.h>

namespace kelp::test
{

/* A magic rule line "[indent]>offset=value" with the value's big-endian length. */
inline std::string magic_rule(const std::string &head, const std::string &value)
{
    return head + "=" + (char)(value.size() >> 8) + (char)(value.size() & 0xff) + value + "\n";
}

/* A sandbox with a small MIME database and the report helper on PATH as "fixture-app". */
struct shell_world : sandbox
{
    std::string report_file = root.path() + "/report";

    shell_world()
    {
        root.file("usr/share/mime/globs2", "50:text/plain:*.txt\n"
                                           "50:image/png:*.png\n"
                                           "50:text/x-csrc:*.c\n"
                                           "50:application/x-unknown-kelp:*.kelpnone\n"
                                           "50:application/x-bzip2:*.bz2\n"
                                           "50:application/x-canon:*.foo\n"
                                           "50:audio/ogg:*.ogg\n"
                                           "50:video/ogg:*.ogg\n");
        root.file("usr/share/mime/subclasses",
                  "text/x-csrc text/plain\nvideo/x-theora+ogg video/ogg\n");
        root.file("usr/share/mime/magic",
                  std::string("MIME-Magic\0\n", 12) + "[80:video/x-theora+ogg]\n" +
                      magic_rule(">0", "OggS") + magic_rule("1>28", "\x80theora") +
                      "[50:application/pdf]\n" + magic_rule(">0", "%PDF-"));
        root.file("usr/share/mime/aliases", "application/x-alias application/x-canon\n");
        root.symlink(helper("report"), "bin/fixture-app");
    }
    /* A desktop entry in the system data folder. */
    void app(const std::string &id, const std::string &mime, const std::string &extra = "",
             const std::string &exec = "fixture-app %f") const
    {
        root.file("usr/share/applications/" + id, "[Desktop Entry]\nType=Application\nName=" + id +
                                                      "\nExec=" + exec + "\nMimeType=" + mime +
                                                      "\n" + extra);
    }
    void user_defaults(const std::string &file, const std::string &lines) const
    {
        root.file("home/.config/" + file, "[Default Applications]\n" + lines);
    }
    run_options opts(const std::string &debug = "") const
    {
        run_options o = options(debug);
        o.env["KELP_REPORT"] = report_file;
        o.env["KELP_EXIT"] = "7";
        o.unset.push_back("XDG_CURRENT_DESKTOP");
        o.unset.push_back("XDG_RUNTIME_DIR"); /* no terminal relay unless a test gives one */
        o.unset.push_back("TERMINAL");
        return o;
    }
    /* The report of the started application; waits for it when start did not. */
    kelp::test::report wait_report() const
    {
        kelp::test::report r;
        kelp::test::wait_report(report_file, r);
        return r;
    }
};

/* The "application ... from ..." record of the association chosen. */
inline std::string chosen_application(const std::string &err)
{
    auto recs = find_records(err, "trace:shell:open_with_association");
    for (const trace_record &r : recs)
        if (r.text.compare(0, 12, "application ") == 0)
            return r["application"];
    return "<none>";
}

/* Why it was chosen: the file and section, or the entry's MimeType. */
inline std::string chosen_source(const std::string &err)
{
    auto recs = find_records(err, "trace:shell:open_with_association");
    for (const trace_record &r : recs)
        if (r.text.compare(0, 12, "application ") == 0)
            return r["from"];
    return "<none>";
}

} // namespace kelp::test

#endif
