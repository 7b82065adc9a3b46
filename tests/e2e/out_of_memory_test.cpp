/*
 * A heap that runs short. The build of start whose Nth allocation fails
 * (tests/variants/failing_allocation.cpp) carries each request of the table once per N, from
 * the first allocation of the process to the last one a run makes. Every run ends either as
 * the request asks (the program started with its arguments in its directory, and start exits
 * with the program's exit code) or with the failure message and the system's text for a
 * shortage, exit code 1: never a signal, a hang, a sanitizer report, an empty message or
 * another message. The one exception is the process entry's own block for the arguments,
 * which fails before there is a target to name: "start: out of memory" on standard error,
 * nothing on standard output, exit code 1.
 */
#include "run.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <unistd.h>

using namespace kelp::test;

namespace
{

const char failure_head[] =
    "Application could not be started, or no application associated with the specified "
    "file.\nShellExecuteEx failed: ";

/* The layer's texts for ERROR_OUTOFMEMORY (14) and ERROR_NOT_ENOUGH_MEMORY (8), the code a
 * service sets when the system reported the shortage to it. */
const char *const shortage_texts[] = {"Memory ran out before the operation could complete.",
                                      "There is not enough memory for this operation."};

/* Every allocation up to here is failed once; past it, an even sample of the rest. */
const unsigned long all_up_to = 400, sampled = 100;

/* Fixture folders for a document of type text/plain opened by an application that is the
 * report helper; the saved directory listings in a cache of the world's own. */
struct short_world : sandbox
{
    std::string report_file = root.path() + "/report";
    std::string cache = root.path() + "/cache";
    std::string other = root.mkdir("other dir");
    std::string notes = root.file("work/notes.txt", "hello\n");

    short_world()
    {
        root.file("usr/share/mime/globs2", "50:text/plain:*.txt\n");
        root.file("usr/share/applications/editor.desktop",
                  "[Desktop Entry]\nType=Application\nName=editor\nExec=fixture-app %f\n"
                  "MimeType=text/plain;\n");
        root.symlink(helper("report"), "bin/fixture-app");
    }
    /* KELP_TEST_FAIL_ALLOCATION=0 fails nothing and still reports the count. */
    run_options opts(unsigned long n) const
    {
        run_options o = options();
        o.env["KELP_REPORT"] = report_file;
        o.env["KELP_EXIT"] = "7";
        o.env["XDG_CACHE_HOME"] = cache;
        o.env["KELP_TEST_FAIL_ALLOCATION"] = std::to_string(n);
        o.unset.push_back("XDG_CURRENT_DESKTOP");
        o.unset.push_back("TERMINAL");
        o.timeout_ms = 10000; /* a hang, long before the test's own limit */
        return o;
    }
};

struct short_case
{
    const char *name;
    /* {report} is the report helper's DOS path, {unix_report} its Unix path, {other_dos}
     * the DOS path of a directory of the world */
    std::vector<std::string> args;
    std::vector<std::string> argv; /* what the program gets after its argv[0]; {notes} as the
                                      document's path */
    std::string cwd;               /* "{work}", "{other}" or "{helpers}" */
    bool saved_listings;           /* the listings saved by earlier runs, or none */
    /* The one other ending the request may have: its message for any failure of the step
     * that ran short (nullptr: none). */
    const char *step_message = nullptr;
    /* PATHEXT for the run (nullptr: the machine's default). */
    const char *pathext = nullptr;
    /* The applications folder left alone for 2 s before the first run: the index of a folder
     * is saved only then, and every run must find it (or save it) alike. */
    bool settled_folders = false;
};

std::ostream &operator<<(std::ostream &os, const short_case &c)
{
    return os << c.name;
}

std::string replaced(std::string s, const short_world &w)
{
    const std::pair<std::string, std::string> names[] = {
        {"{report}", sandbox::report()},
        {"{unix_report}", helper("report")},
        {"{other_dos}", dos(w.other)},
        {"{other}", w.other},
        {"{notes}", w.notes},
        {"{work}", w.work},
        {"{helpers}", std::filesystem::path(helper("report")).parent_path().string()}};
    for (const auto &[name, value] : names)
        if (s == name)
            return value;
    return s;
}

/* "kelp-test: allocations K" from the variant's ExitProcess; 0 when the run never got there. */
unsigned long allocations(const run_result &r)
{
    std::smatch m;
    static const std::regex line("kelp-test: allocations ([0-9]+)\n");
    return std::regex_search(r.err, m, line) ? std::stoul(m[1]) : 0;
}

/* The first line of the run's standard error that is not the variant's count. */
std::string first_error(const run_result &r)
{
    std::istringstream lines(r.err);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("kelp-test: ", 0) != 0)
            return escaped(line);
    return "";
}

/* What one run did, when it did anything but end as asked or with the shortage message. */
std::string fault(const run_result &r, unsigned long n, unsigned long count, const short_case &c,
                  const short_world &w)
{
    if (r.timed_out)
        return "timed out";
    if (!ended_soundly(r))
        return "status " + std::to_string(r.status) + ": " + first_error(r);
    if (r.status == 1 && r.out.empty() && r.err == "start: out of memory\n")
        return "";
    if (r.status == 1 && c.step_message && r.out == c.step_message)
        return "";
    if (r.status == 1 && r.out.rfind(failure_head, 0) == 0)
    {
        std::string text = r.out.substr(sizeof(failure_head) - 1);
        for (const char *shortage : shortage_texts)
            if (text == std::string(shortage) + "\n")
                return "";
        return "another message: " + escaped(text);
    }
    if (r.status != 7)
        return "status " + std::to_string(r.status) + ", message \"" + escaped(r.out) +
               "\", error \"" + first_error(r) + "\"";
    report rep;
    if (!read_report(w.report_file, rep))
        return "exit code 7 without the program's report";
    std::vector<std::string> argv(rep.argv.begin() + (rep.argv.empty() ? 0 : 1), rep.argv.end());
    std::vector<std::string> expected;
    for (const std::string &a : c.argv)
        expected.push_back(replaced(a, w));
    if (argv != expected)
    {
        std::string got;
        for (const std::string &a : argv)
            got += " \"" + escaped(a) + "\"";
        return "the program ran with the arguments" + (got.empty() ? " (none)" : got);
    }
    if (rep.cwd != replaced(c.cwd, w))
        return "the program ran in " + escaped(rep.cwd);
    if (n <= count && allocations(r) < n)
        return "never reached the failing allocation (" + std::to_string(allocations(r)) + " made)";
    return "";
}

class OutOfMemory : public testing::TestWithParam<short_case>
{
};

/* One run with nothing failing learns the count; then one run per N, each from the same
 * state of the saved listings. Runs that go wrong alike in a row are told as one range. */
TEST_P(OutOfMemory, EveryAllocationFailureEndsInTheShortageMessage)
{
    const short_case &c = GetParam();
    short_world w;
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(replaced(a, w));
    args.insert(args.begin(), KELP_START_FAILING_ALLOCATION_EXE);

    auto run_once = [&](unsigned long n)
    {
        unlink(w.report_file.c_str());
        if (!c.saved_listings)
            std::filesystem::remove_all(w.cache);
        run_options o = w.opts(n);
        if (c.pathext)
            o.env["PATHEXT"] = c.pathext;
        return run(args, o);
    };
    if (c.settled_folders)
        usleep(2200 * 1000);
    if (c.saved_listings)
        run_once(0);
    run_result counted = run_once(0);
    ASSERT_EQ(fault(counted, 0, 0, c, w), "") << counted.err;
    unsigned long count = allocations(counted);
    ASSERT_GT(count, 0u) << counted.err;
    RecordProperty("allocations", (int)count);

    std::vector<unsigned long> ns;
    for (unsigned long n = 1; n <= count && n <= all_up_to; n++)
        ns.push_back(n);
    for (unsigned long i = 1; count > all_up_to && i <= sampled; i++)
        ns.push_back(all_up_to + (count - all_up_to) * i / sampled);

    std::ostringstream faults;
    std::string previous;
    unsigned long first = 0, last = 0;
    auto flush = [&]()
    {
        if (!previous.empty())
            faults << "  N=" << first << (last > first ? ".." + std::to_string(last) : "") << ": "
                   << previous << "\n";
    };
    for (unsigned long n : ns)
    {
        std::string f = fault(run_once(n), n, count, c, w);
        if (f != previous || n != last + 1)
        {
            flush();
            previous = f;
            first = n;
        }
        last = n;
    }
    flush();
    EXPECT_EQ(faults.str(), "") << c.name << ", " << count << " allocations";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, OutOfMemory,
    testing::Values(
        short_case{"direct",
                   {"/wait", "/b", "{report}", "one", "two words"},
                   {"one", "two words"},
                   "{work}",
                   true},
        short_case{
            "direct_first_run", {"/wait", "/b", "{report}", "one"}, {"one"}, "{work}", false},
        /* Opening the Unix name is the step whose failure, whatever its cause, is told by
         * message 104. */
        short_case{"unix_name",
                   {"/wait", "/b", "/unix", "{unix_report}", "one"},
                   {"one"},
                   "{helpers}",
                   true,
                   "Could not translate the specified Unix filename to a DOS filename."},
        /* A failed opening is retried with each suffix of PATHEXT, and the message tells the
         * last attempt's error; with only empty suffixes the one attempt's error stands. */
        short_case{
            "document", {"/wait", "notes.txt"}, {"{notes}"}, "{work}", true, nullptr, ";;", true},
        /* without saved listings, the folder's entries are read and its index saved */
        short_case{"document_first_run",
                   {"/wait", "notes.txt"},
                   {"{notes}"},
                   "{work}",
                   false,
                   nullptr,
                   ";;",
                   true},
        short_case{
            "title", {"\"a title\"", "/wait", "/b", "{report}", "one"}, {"one"}, "{work}", true},
        short_case{"directory",
                   {"/d", "{other_dos}", "/wait", "/b", "{report}", "one"},
                   {"one"},
                   "{other}",
                   true}),
    [](const testing::TestParamInfo<short_case> &info) { return std::string(info.param.name); });

} // namespace
