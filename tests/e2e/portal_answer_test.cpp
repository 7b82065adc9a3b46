/*
 * What start takes for the desktop portal's answer, end to end: `start` in a Snap (SNAP_NAME
 * set) on a private session bus whose org.freedesktop.portal.Desktop is the fake portal of
 * tests/helpers/fake_portal.cpp. The answer is the Response of the request object that the
 * call returned, sent by the portal that answered the call; Responses from other peers or at
 * other objects, however many, are neither taken nor kept, and a peer that claims that the
 * portal has left the bus is not believed.
 */
#include "run.h"
#include "sandbox.h"
#include "session_bus.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <unistd.h>

using namespace kelp::test;

namespace
{

const char message_103[] = "Application could not be started, or no application associated with "
                           "the specified file.\nShellExecuteEx failed: ";

const char cancelled[] = "The user cancelled the operation.\n";

/* The layer's texts for ERROR_OUTOFMEMORY and ERROR_NOT_ENOUGH_MEMORY. */
const char *const shortage_texts[] = {"Memory ran out before the operation could complete.\n",
                                      "There is not enough memory for this operation.\n"};

struct portal_world : sandbox
{
    std::string calls_file = root.path() + "/calls";
    std::unique_ptr<session_bus> bus;

    portal_world()
    {
        root.file("usr/share/dbus-1/services/org.freedesktop.portal.Desktop.service",
                  "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=" +
                      helper("fake_portal") + "\n");
    }
    /* The bus, whose portal answers with `response` (a code, or "handover") after `flood`
     * foreign Responses of each kind; then the options for start on it. */
    run_options start_bus(const std::string &response, long flood = 0)
    {
        run_options o = options("trace+shell");
        o.env["KELP_DBUS_LOG"] = calls_file;
        o.env["KELP_PORTAL_RESPONSE"] = response;
        o.env["KELP_PORTAL_FLOOD"] = std::to_string(flood);
        o.unset.insert(o.unset.end(), {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
        bus = std::make_unique<session_bus>(root.path(), o);
        o.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        o.env["SNAP_NAME"] = "kelp-test";
        o.env["PATHEXT"] = ";"; /* one attempt, not one per suffix after a refusal */
        return o;
    }
    std::string calls() const
    {
        return access(calls_file.c_str(), F_OK) == 0 ? read_file(calls_file) : "";
    }
};

TEST(PortalAnswer, TheResponseOfTheRequestFromThePortalIsTheAnswer)
{
    struct answer_case
    {
        std::string target;
        int response;
        long flood; /* forged Responses with code 0 before the portal's own (and, in every
                       case, a forged departure of the portal) */
        int status;
        std::string message; /* after message 103; {work} is the working folder */
        std::string call;
    };
    const answer_case cases[] = {
        {"kelp-view:item", 0, 0, 0, "", "OpenURI kelp-view:item"},
        {"notes.txt", 0, 0, 0, "", "OpenFile {work}/notes.txt"},
        {"kelp-view:item", 1, 0, 1, "The user cancelled the operation.\n",
         "OpenURI kelp-view:item"},
        {"kelp-view:item", 2, 0, 1, "No application is associated with kelp-view:item.\n",
         "OpenURI kelp-view:item"},
        {"kelp-view:item", 1, 100, 1, "The user cancelled the operation.\n",
         "OpenURI kelp-view:item"},
    };
    for (const answer_case &c : cases)
    {
        portal_world w;
        w.root.file("work/notes.txt", "hello\n");
        run_options o = w.start_bus(std::to_string(c.response), c.flood);
        ASSERT_TRUE(w.bus->ready()) << read_file(w.root.path() + "/bus.log");
        run_result r = run_start({c.target}, o);
        std::string what = c.target + " " + std::to_string(c.response) + " after " +
                           std::to_string(c.flood) + " forged";
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, c.message.empty() ? "" : message_103 + c.message) << what;
        EXPECT_EQ(w.calls(), fill_in(c.call, {{"{work}", w.work}}) + "\n") << what;
    }
}

/* A portal that hands its name to another peer before it answers has taken our request with
 * it: the wait ends (1156) rather than waiting on the new owner. */
TEST(PortalAnswer, APortalThatHandsItsNameOverEndsTheWait)
{
    portal_world w;
    run_options o = w.start_bus("handover");
    ASSERT_TRUE(w.bus->ready()) << read_file(w.root.path() + "/bus.log");
    o.timeout_ms = 10000; /* a wait without an end, long before the test's own limit */
    run_result r = run_start({"kelp-view:item"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out,
              message_103 + std::string("The request could not be passed to the application.\n"));
}

/* Twice 20000 Responses that are not ours, most of them a kilobyte long, come before the
 * answer: start's peak resident size (tests/helpers/peak_memory.cpp) is no larger for them. */
TEST(PortalAnswer, ForeignResponsesAreNotKept)
{
    long peak[2];
    for (int flooded = 0; flooded < 2; flooded++)
    {
        portal_world w;
        run_options o = w.start_bus("1", flooded ? 20000 : 0);
        /* A sanitizer build holds freed blocks back for a while: the peak is then what start
         * keeps, not what it has dropped. */
        o.env["ASAN_OPTIONS"] = "quarantine_size_mb=0";
        ASSERT_TRUE(w.bus->ready()) << read_file(w.root.path() + "/bus.log");
        std::string peak_file = w.root.path() + "/peak";
        run_result r = run({helper("peak_memory"), peak_file, start_exe(), "kelp-view:item"}, o);
        ASSERT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, message_103 + std::string(cancelled));
        peak[flooded] = std::stol(read_file(peak_file));
    }
    EXPECT_LT(peak[1] - peak[0], 8192) << "peak KiB without " << peak[0] << ", with " << peak[1];
}

/* "kelp-test: allocations K" from the failing-allocation build; 0 without it. */
unsigned long allocations(const run_result &r)
{
    std::smatch m;
    static const std::regex line("kelp-test: allocations ([0-9]+)\n");
    return std::regex_search(r.err, m, line) ? std::stoul(m[1]) : 0;
}

/* A heap that runs short once, at each allocation in turn (tests/variants/
 * failing_allocation.cpp). A run that reached the bus and ended before it took the portal's
 * answer ends with the shortage message: the answer is never lost to a shortage, and a
 * shortage is never told as a portal that left or as no portal at all. */
TEST(PortalAnswer, AShortageBeforeTheAnswerIsToldAsOne)
{
    portal_world w;
    run_options o = w.start_bus("1");
    ASSERT_TRUE(w.bus->ready()) << read_file(w.root.path() + "/bus.log");
    o.timeout_ms = 10000; /* a lost answer, long before the test's own limit */
    auto run_once = [&](unsigned long n)
    {
        o.env["KELP_TEST_FAIL_ALLOCATION"] = std::to_string(n);
        return run({KELP_START_FAILING_ALLOCATION_EXE, "kelp-view:item"}, o);
    };
    run_result counted = run_once(0);
    ASSERT_EQ(counted.out, message_103 + std::string(cancelled)) << counted.err;
    unsigned long count = allocations(counted);
    ASSERT_GT(count, 0u) << counted.err;

    std::ostringstream faults;
    unsigned long judged = 0;
    for (unsigned long n = 1; n <= count; n++)
    {
        run_result r = run_once(n);
        if (r.err.find(":bus_library loading ") == std::string::npos ||
            r.err.find(":open_through_portal response ") != std::string::npos)
            continue;
        judged++;
        bool shortage = false;
        for (const char *text : shortage_texts)
            shortage = shortage || r.out == message_103 + std::string(text);
        if (!ended_soundly(r) || r.status != 1 || !shortage)
            faults << "  N=" << n << ": status " << r.status << ", \"" << escaped(r.out) << "\"\n";
    }
    EXPECT_GT(judged, 0u);
    EXPECT_TRUE(faults.str().empty()) << count << " allocations, faults:\n" << faults.str();
}

} // namespace
