/*
 * The diagnostics as a process sees them: records on standard error of the logger program
 * (tests/diagnostics/logger.cpp), one fresh process per case, under each KELPDEBUG setting,
 * with and without a host runtime that supplies a service.
 */
#include "run.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <map>
#include <optional>
#include <regex>
#include <sstream>

using namespace kelp::test;

namespace
{

struct logged
{
    run_result result;
    std::string pid;                         /* hex, as the header shows it */
    std::map<std::string, std::string> tids; /* thread number -> hex id */
    std::vector<int> rets;
    std::string race;
};

/* /proc/uptime in milliseconds: the clock that GetTickCount reads. */
uint64_t uptime_ms()
{
    double seconds = 0;
    std::istringstream(read_file("/proc/uptime")) >> seconds;
    return (uint64_t)(seconds * 1000);
}

std::string hex4(const std::string &hex)
{
    return std::string(hex.size() < 4 ? 4 - hex.size() : 0, '0') + hex;
}

logged run_logger(const std::vector<std::string> &ops, const run_options &options = {})
{
    std::vector<std::string> argv = {KELP_LOGGER_EXE};
    argv.insert(argv.end(), ops.begin(), ops.end());
    logged l;
    l.result = run(argv, options);
    EXPECT_EQ(l.result.status, 0) << l.result.err;
    EXPECT_FALSE(l.result.timed_out);
    std::istringstream out(l.result.out);
    std::string word, last_error, error;
    while (out >> word)
    {
        if (word == "pid")
            out >> l.pid;
        else if (word == "tid")
        {
            std::string number, id;
            out >> number >> id;
            l.tids[number] = hex4(id);
        }
        else if (word == "ret")
        {
            int ret;
            out >> ret;
            l.rets.push_back(ret);
        }
        else if (word == "race")
            out >> l.race;
        else if (word == "lasterror")
            out >> last_error;
        else if (word == "errno")
            out >> error;
    }
    l.pid = hex4(l.pid);
    l.tids["0"] = l.pid; /* the main thread's kernel id is the process id */
    /* A log call never changes the caller's last error, not even by resolving the services. */
    EXPECT_EQ(last_error, "4660");
    /* Nor errno, which the layer reads after the records it writes on a failure. */
    EXPECT_EQ(error, "33");
    return l;
}

/* {0}, {1} ... stand for the ids of the logger's threads. */
std::string expand(std::string text, const logged &l)
{
    for (const auto &[number, id] : l.tids)
        for (size_t at; (at = text.find("{" + number + "}")) != std::string::npos;)
            text.replace(at, number.size() + 2, id);
    return text;
}

/* ---- KELPDEBUG settings ------------------------------------------------------------------- */

struct channel_classes
{
    std::string channel;
    std::string classes; /* "fewt", '.' for a class that is off */
};

struct setting_case
{
    const char *name;
    std::optional<std::string> kelpdebug; /* nullopt: not set */
    std::vector<channel_classes> channels;
    bool time = false, pid = false;
};

/* Named cases read better in test listings than their bytes. */
void PrintTo(const setting_case &c, std::ostream *os)
{
    *os << c.name;
}

/* Channel names go to the logger as \xHH escapes where they are not ASCII. */
std::string escape_name(const std::string &name)
{
    std::string out;
    char hex[8];
    for (unsigned char c : name)
    {
        if (c < 0x80)
            out += (char)c;
        else
        {
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

/* The kernel refuses a longer environment string (MAX_ARG_STRLEN, 128 KiB): longer values
 * reach the logger through a file. */
constexpr size_t max_variable = 120 * 1024;

/* One record of each class on each channel; what comes out tells the classes, and each header
 * whether the time and the process id are on. */
void check_setting(const setting_case &c)
{
    static const char *const classes[] = {"fixme", "err", "warn", "trace"};
    std::vector<std::string> ops;
    for (const auto &ch : c.channels)
        for (const char *cls : classes)
            ops.push_back(std::string(cls) + ":" + escape_name(ch.channel) + ":x\\n");
    run_options options;
    temp_dir dir;
    if (c.kelpdebug && c.kelpdebug->size() > max_variable)
        ops.insert(ops.begin(), "kelpdebug-from:" + dir.file("kelpdebug", *c.kelpdebug));
    else if (c.kelpdebug)
        options.env["KELPDEBUG"] = *c.kelpdebug;
    uint64_t before = uptime_ms();
    logged l = run_logger(ops, options);
    uint64_t after = uptime_ms();

    std::map<std::string, std::string> seen;
    for (const auto &ch : c.channels)
        seen[ch.channel] = "....";
    static const std::regex line(
        "((?: *([0-9]+)\\.([0-9]{3}):)?)((?:[0-9a-f]{4,}:)?)([0-9a-f]{4,}):([a-z]+):(.+):"
        "log_record x");
    std::istringstream err(l.result.err);
    for (std::string text; std::getline(err, text);)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << escaped(text);
        EXPECT_EQ(m[1].length() > 0, c.time) << text;
        if (m[1].length() > 0)
        {
            /* Ticks since boot as "%3u.%03u", read between the two looks at the clock. */
            EXPECT_GE(m[1].length(), 8);
            uint64_t ms = std::stoull(m[2]) * 1000 + std::stoull(m[3]);
            EXPECT_GE(ms + 10, before % (1ull << 32)) << text;
            EXPECT_LE(ms, after % (1ull << 32) + 10) << text;
        }
        EXPECT_EQ(m[4].str(), c.pid ? l.pid + ":" : "") << text;
        EXPECT_EQ(m[5].str(), l.pid) << text;
        ASSERT_TRUE(seen.count(m[7])) << text;
        for (int i = 0; i < 4; i++)
            if (m[6] == classes[i])
                seen[m[7]][i] = "fewt"[i];
    }
    for (const auto &ch : c.channels)
        EXPECT_EQ(seen[ch.channel], ch.classes) << "channel " << ch.channel;
}

std::string many_items(int count, bool descending)
{
    std::string value;
    char item[32];
    for (int i = 0; i < count; i++)
    {
        snprintf(item, sizeof(item), "%strace+c%05d", i ? "," : "", descending ? count - 1 - i : i);
        value += item;
    }
    return value;
}

std::string repeated(const std::string &s, size_t bytes)
{
    std::string out;
    while (out.size() < bytes)
        out += s;
    return out;
}

const std::vector<channel_classes> start_other_default = {{"start", "fe.."}, {"other", "fe.."}};

class kelpdebug_setting : public testing::TestWithParam<setting_case>
{
};

TEST_P(kelpdebug_setting, enables_the_classes_it_names)
{
    check_setting(GetParam());
}

const setting_case setting_cases[] = {
    {"unset", std::nullopt, start_other_default},
    {"empty", "", start_other_default},
    {"plus_all", "+all", {{"start", "fewt"}, {"other", "fewt"}}, true, true},
    {"all", "all", {{"start", "fewt"}, {"other", "fewt"}}, true, true},
    {"minus_all", "-all", {{"start", "...."}, {"other", "...."}}},
    {"warn_all", "warn+all", {{"start", "few."}, {"other", "few."}}},
    {"fixme_off_all", "fixme-all", {{"start", ".e.."}, {"other", ".e.."}}},
    {"trace_all", "trace+all", {{"start", "fe.t"}, {"other", "fe.t"}}, true, true},
    {"trace_start", "trace+start", {{"start", "fe.t"}, {"other", "fe.."}}},
    {"plus_start", "+start", {{"start", "fewt"}, {"other", "fe.."}}},
    {"bare_start", "start", {{"start", "fewt"}, {"other", "fe.."}}},
    {"minus_start", "-start", {{"start", "...."}, {"other", "fe.."}}},
    {"err_off_start", "err-start", {{"start", "f..."}, {"other", "fe.."}}},
    {"all_off_then_trace", "-all,trace+start", {{"start", "...t"}, {"other", "...."}}},
    {"trace_then_all_off", "trace+start,-all", {{"start", "fe.t"}, {"other", "...."}}},
    {"trace_on_off", "trace+start,trace-start", start_other_default},
    {"items_combine", "trace+start,warn+start,-start,err+start", {{"start", ".e.."}}},
    {"all_then_channel", "warn+all,trace+start", {{"start", "fewt"}, {"other", "few."}}},
    {"channel_then_all", "trace+start,warn+all", {{"start", "fe.t"}, {"other", "few."}}},
    {"pid", "trace+pid", start_other_default, false, true},
    {"timestamp", "trace+timestamp", start_other_default, true, false},
    {"timestamp_pid", "trace+timestamp,trace+pid", start_other_default, true, true},
    {"class_upper_case", "TRACE+start", start_other_default},
    {"class_unknown", "foo+start", start_other_default},
    {"class_with_blank", " trace+start", start_other_default},
    {"channel_case", "trace+Start", {{"start", "fe.."}, {"Start", "fe.t"}}},
    {"empty_name", "trace+,+,-", start_other_default},
    {"empty_items", ",,trace+start,,", {{"start", "fe.t"}, {"other", "fe.."}}},
    {"name_of_15", "trace+abcdefghijklmno", {{"abcdefghijklmn", "fe.."}}},
    {"name_of_14", "trace+abcdefghijklmn", {{"abcdefghijklmn", "fe.t"}}},
    {"sign_in_name", "-foo+bar", {{"foo+bar", "...."}, {"foo", "fe.."}, {"bar", "fe.."}}},
    {"minus_in_name", "warn+foo-bar", {{"foo-bar", "few."}, {"foo", "fe.."}}},
    /* The seventeenth name grows the array; inserting in reverse order moves every record. */
    {"seventeen_channels",
     "trace+c17,trace+c16,trace+c15,trace+c14,trace+c13,trace+c12,trace+c11,trace+c10,"
     "trace+c09,trace+c08,trace+c07,trace+c06,trace+c05,trace+c04,trace+c03,trace+c02,"
     "trace+c01,warn+c09",
     {{"c01", "fe.t"},
      {"c02", "fe.t"},
      {"c08", "fe.t"},
      {"c09", "fewt"},
      {"c10", "fe.t"},
      {"c16", "fe.t"},
      {"c17", "fe.t"},
      {"c1", "fe.."},
      {"c18", "fe.."}}},
    /* Bad input: handled without a crash, a hang or a message. */
    {"longest_variable", std::string(max_variable, 'x'), start_other_default},
    {"one_mebibyte_name", std::string(1 << 20, 'x'), start_other_default},
    {"one_mebibyte_of_items", repeated("trace+start,", 1 << 20), {{"start", "fe.t"}}},
    {"many_items",
     many_items(100000, false),
     {{"c00000", "fe.t"}, {"c54321", "fe.t"}, {"c99999", "fe.t"}, {"start", "fe.."}}},
    /* each item goes in front of all the others: the insertion's worst case */
    {"many_items_descending",
     many_items(20000, true),
     {{"c00000", "fe.t"}, {"c12345", "fe.t"}, {"c19999", "fe.t"}, {"c20000", "fe.."}}},
    {"not_utf8", "\xff\xfe+start,trace+st\x80rt,\xc3(", {{"start", "fe.."}, {"st\x80rt", "fe.t"}}},
    {"commas_only", std::string(1000, ','), start_other_default},
};

INSTANTIATE_TEST_SUITE_P(table, kelpdebug_setting, testing::ValuesIn(setting_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Records: headers, open lines, cut-offs, results ------------------------------------- */

struct record_case
{
    const char *name;
    std::vector<std::string> ops;
    std::string err; /* {N}: the id of thread N */
};

/* Named cases read better in test listings than their bytes. */
void PrintTo(const record_case &c, std::ostream *os)
{
    *os << c.name;
}

class records : public testing::TestWithParam<record_case>
{
};

TEST_P(records, are_written_as_expected)
{
    const record_case &c = GetParam();
    logged l = run_logger(c.ops);
    EXPECT_EQ(escaped(l.result.err), escaped(expand(c.err, l)));
}

const std::string a1023(1023, 'a');

const record_case record_cases[] = {
    {"header", {"err:start:hello\\n"}, "{0}:err:start:log_record hello\n"},
    {"default_hides_trace_and_warn",
     {"trace:start:t\\n", "warn:start:w\\n", "fixme:start:f\\n"},
     "{0}:fixme:start:log_record f\n"},
    {"open_line_continues",
     {"err:start:open", "err:start:more\\n"},
     "{0}:err:start:log_record openmore\n"},
    {"other_thread_gets_a_header",
     {"err:start:open", "1@err:start:other\\n", "err:start:rest\\n"},
     "{0}:err:start:log_record open{1}:err:start:log_record other\n"
     "{0}:err:start:log_record rest\n"},
    {"two_open_lines",
     {"err:start:open", "1@err:start:part", "err:start:rest\\n", "1@err:start:end\\n"},
     "{0}:err:start:log_record open{1}:err:start:log_record part{0}:err:start:log_record rest\n"
     "{1}:err:start:log_record end\n"},
    {"disabled_record_keeps_line_open",
     {"err:start:open", "trace:start:hidden\\n", "err:start:more\\n"},
     "{0}:err:start:log_record openmore\n"},
    {"empty_text_on_open_line",
     {"err:start:open", "err:start:", "err:start:x\\n"},
     "{0}:err:start:log_record openx\n"},
    {"empty_text_writes_the_header",
     {"err:start:", "err:start:x\\n"},
     "{0}:err:start:log_record {0}:err:start:log_record x\n"},
    {"bare_header", {"err:start:\\x01bare\\n"}, "{0}:bare\n"},
    {"text_cut_at_1023",
     {"err:start:" + std::string(2000, 'a') + "\\n"},
     "{0}:err:start:log_record " + a1023},
};

INSTANTIATE_TEST_SUITE_P(table, records, testing::ValuesIn(record_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(record_headers, results_count_header_and_text)
{
    logged l = run_logger({"?err:start:f:hello\\n", "?trace:start:f:x\\n",
                           "?err:start:f:", "?err:start:f:\\x01x\\n", "?9:start:f:x\\n"});
    int id = (int)l.pid.size() + 1;
    EXPECT_EQ(l.rets, (std::vector<int>{id + 12 + 6, -1, id + 12, id + 2, -1}));
}

/* With every class on, numbers 4 to 7 pass too, with no prefix: no class name to show. */
TEST(record_headers, classes_past_trace_get_no_prefix)
{
    run_options options;
    options.env["KELPDEBUG"] = "+all,-timestamp,-pid";
    logged l =
        run_logger({"?4:start:f:four\\n", "?7:start:f:seven\\n", "?8:start:f:x\\n"}, options);
    EXPECT_EQ(l.result.err, expand("{0}:four\n{0}:seven\n", l));
}

TEST(record_headers, header_prefix_is_cut_at_199_bytes)
{
    std::string function(300, 'f');
    logged l = run_logger({"?err:start:" + function + ":x\\n"});
    std::string header = expand("{0}:err:start:", l) + function;
    EXPECT_EQ(l.result.err, header.substr(0, 199) + "x\n");
}

TEST(record_headers, time_and_process_id_come_before_the_thread_id)
{
    run_options options;
    options.env["KELPDEBUG"] = "trace+timestamp,trace+pid";
    logged l = run_logger({"1@err:start:x\\n", "err:start:\\x01bare\\n"}, options);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l.result.err, m,
                                 std::regex(" *[0-9]{1,7}\\.[0-9]{3}:" + l.pid + ":" + l.tids["1"] +
                                            ":err:start:log_record x\n *[0-9]{1,7}\\.[0-9]{3}:" +
                                            l.pid + ":" + l.pid + ":bare\n")))
        << escaped(l.result.err);
}

/* Writes that fail leave no trace in errno either. */
TEST(record_headers, failing_writes_keep_errno)
{
    run_logger({"close-stderr", "err:start:x\\n", "err:start:open", "?err:start:f:y\\n"});
}

/* ---- The host runtime -------------------------------------------------------------------- */

std::string host_dir()
{
    std::string path = KELP_HOST_NTDLL;
    return path.substr(0, path.rfind('/'));
}

TEST(host_runtime, preloaded_ntdll_serves_its_export)
{
    run_options options;
    options.env["LD_PRELOAD"] = KELP_HOST_NTDLL;
    logged l = run_logger({"err:start:hello\\n", "trace:start:hidden\\n"}, options);
    EXPECT_EQ(l.result.err, expand("{0}:err:start:log_record [host] hello\n", l));
}

/* The module is only looked for among those already loaded: one on the search path stays out. */
TEST(host_runtime, ntdll_on_the_search_path_is_not_loaded)
{
    run_options options;
    options.env["LD_LIBRARY_PATH"] = host_dir();
    logged l = run_logger({"err:start:hello\\n"}, options);
    EXPECT_EQ(l.result.err, expand("{0}:err:start:log_record hello\n", l));
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        count++;
    return count;
}

/*
 * Threads whose first records race resolve every service at once: all end up with the same
 * version of each, keep their last error, and see the settings whole, including the last item
 * that enables their warn records. Header and text are separate writes, so records of
 * different threads may interleave: the check counts their parts.
 */
TEST(host_runtime, racing_first_records_agree)
{
    std::string kelpdebug;
    for (int i = 0; i < 200; i++)
        kelpdebug += "trace+filler" + std::to_string(i) + ",";
    kelpdebug += "warn+race";
    for (bool preload : {false, true})
    {
        run_options options;
        options.env["KELPDEBUG"] = kelpdebug;
        if (preload)
            options.env["LD_PRELOAD"] = KELP_HOST_NTDLL;
        logged l = run_logger({"race:8"}, options);
        EXPECT_EQ(l.race, "ok");
        EXPECT_EQ(occurrences(l.result.err, ":warn:race:race_record "), 8u) << l.result.err;
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(occurrences(l.result.err,
                                  (preload ? "[host] race " : "race ") + std::to_string(i) + "\n"),
                      1u)
                << "preload " << preload << "\n"
                << l.result.err;
        EXPECT_EQ(occurrences(l.result.err, "[host]"), preload ? 8u : 0u);
    }
}

} // namespace
