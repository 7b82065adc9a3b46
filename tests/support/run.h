/*
 * Running the built programs as a user would, for the end-to-end tests: a child with its own
 * environment, working directory and standard input, its output captured, a bounded run time.
 */
#ifndef KELP_TEST_RUN_H
#define KELP_TEST_RUN_H

#include <map>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace kelp::test
{

struct run_options
{
    /* Variables set (or, with an empty optional value, see unset) on top of the test's own
     * environment. KELPDEBUG is removed unless given here. */
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    bool clean_env = false; /* start from an empty environment (plus env) */
    std::string cwd;        /* empty: the test's own */
    std::string input;      /* standard input; /dev/null when empty */
    std::string out_file;   /* standard output into this file (made anew), not result.out */
    int timeout_ms = 20000; /* the child is killed after this; result.timed_out tells */
};

struct run_result
{
    int status = -1; /* exit code, or 128 + signal */
    std::string out;
    std::string err;
    bool timed_out = false;
};

/* The environment a child gets: ours (or none) with the options' changes, without KELPDEBUG
 * unless the options set it; as "NAME=value" strings. */
std::vector<std::string> child_environment(const run_options &options);

/* A null-terminated array of pointers into the strings, for execve. */
std::vector<char *> c_strings(const std::vector<std::string> &strings);

/* argv[0] is the program's path. */
run_result run(const std::vector<std::string> &argv, const run_options &options = {});
/* The built `start` with these arguments. */
run_result run_start(const std::vector<std::string> &args, const run_options &options = {});

std::string start_exe();
/* Path of a helper program of tests/helpers. */
std::string helper(const std::string &name);

/* A fresh directory below $TMPDIR (or /tmp), removed with everything in it at the end. */
class temp_dir
{
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    /* Writes a file (creating its parent directories); returns its full path. */
    std::string file(const std::string &relative, const std::string &content = "",
                     mode_t mode = 0644) const;
    std::string mkdir(const std::string &relative) const;
    /* A symbolic link at relative pointing at target. */
    std::string symlink(const std::string &target, const std::string &relative) const;

  private:
    std::string path_;
};

std::string read_file(const std::string &path);
/* The names in a directory but . and .. (none when it cannot be read). */
std::vector<std::string> list_dir(const std::string &dir);

/* What tests/helpers/report.cpp writes about itself. */
struct report
{
    std::vector<std::string> argv;
    std::string cwd;
    int nice = 0;
    pid_t pid = 0, ppid = 0, sid = 0, pgid = 0;
    std::vector<int> fds;
    std::map<std::string, std::string> env; /* only the variables named in KELP_REPORT_ENV */
    pid_t grandchild = 0;                   /* the sleeper started for KELP_GRANDCHILD_MS */
    unsigned long long ignored_signals = 0; /* bit n-1: signal n is ignored */
    unsigned long long blocked_signals = 0; /* bit n-1: signal n is blocked */
};
/* Reads the report the helper wrote to the file named by KELP_REPORT; false if none. */
bool read_report(const std::string &path, report &out);

/* text with every placeholder of `values` ("{work}" and the like) replaced, each key in turn,
 * for tables of cases written before the fixture's paths are known. */
std::string fill_in(std::string text,
                    const std::vector<std::pair<std::string, std::string>> &values);

/* "a\tb" etc. as C-escaped text, for readable failure messages. */
std::string escaped(const std::string &s);

} // namespace kelp::test

#endif
