/*
 * The listings of the PATH directories that start keeps across runs, at the sizes of real
 * PATHs: the program in the last directory is found, spelled in another case, on every run;
 * the first run writes every listing at once; a run after which nothing changed rewrites
 * nothing; two PATHs that take turns (two shells) keep their listings; a directory changed
 * since is listed again; a saved file that another program cuts or rewrites in place while
 * start reads it gives the right program all the same.
 */
#include "run.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kelp::test;

namespace
{

/* A PATH of `count` directories prefix0 .. prefix<count-1> below the sandbox, each with a
 * file or two, and the report helper as PROBE in the last one. */
std::string make_path(const sandbox &box, const std::string &prefix, int count)
{
    std::string path;
    for (int i = 0; i < count; i++)
    {
        std::string dir = prefix + std::to_string(i);
        box.root.file(dir + "/tool" + std::to_string(i), "");
        if (i % 3 == 0)
            box.root.file(dir + "/Probe.txt", "");
        path += (i ? ":" : "") + box.root.path() + "/" + dir;
    }
    box.root.symlink(helper("report"), prefix + std::to_string(count - 1) + "/PROBE");
    return path;
}

/* The program that `start /wait /b probe` ran with this PATH, or what went wrong; *writes,
 * when given, how many times the run wrote the shared file of the PATH listings. */
std::string probe_found(const sandbox &box, const std::string &path, int *writes = nullptr)
{
    run_options o = box.options(writes ? "trace+file" : "");
    o.env["PATH"] = path;
    o.env["KELP_REPORT"] = box.root.path() + "/report.txt";
    unlink(o.env["KELP_REPORT"].c_str());
    run_result r = run_start({"/wait", "/b", "probe"}, o);
    if (writes)
    {
        *writes = 0;
        std::istringstream records(r.err);
        for (std::string line; std::getline(records, line);)
            *writes += line.find(":save_entries path: ") != std::string::npos && line.size() > 9 &&
                       line.compare(line.size() - 9, 9, ", written") == 0;
    }
    report rep;
    if (r.status != 0 || !read_report(o.env["KELP_REPORT"], rep) || rep.argv.empty())
        return "status " + std::to_string(r.status) + ": " + r.err;
    return rep.argv[0];
}

/* The inode and change time of the shared file of the PATH listings: a new pair means that
 * it was written again. */
std::string path_file_identity(const sandbox &box)
{
    struct stat st;
    std::string file = box.root.path() + "/home/.cache/kelp/listings/path";
    if (stat(file.c_str(), &st) != 0)
        return "no " + file;
    return std::to_string(st.st_ino) + "@" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

void let_the_directories_settle()
{
    usleep(2100 * 1000); /* the 2 s that a directory must be left alone to be saved */
}

TEST(Search, SavedListingsOfLongPathsAreKeptAndNotRewritten)
{
    for (int count : {10, 100, 200})
    {
        sandbox box;
        std::string path = make_path(box, "d", count);
        std::string probe = box.root.path() + "/d" + std::to_string(count - 1) + "/PROBE";
        let_the_directories_settle();
        /* every listing new: written together, once */
        int writes;
        ASSERT_EQ(probe_found(box, path, &writes), probe) << count << " directories, the first run";
        EXPECT_EQ(writes, 1) << count << " directories, the first run";
        std::string saved = path_file_identity(box);
        for (int run = 0; run < 2; run++)
        {
            EXPECT_EQ(probe_found(box, path), probe) << count << " directories, run " << run;
            EXPECT_EQ(path_file_identity(box), saved)
                << count << " directories: rewritten on a run that changed nothing";
        }

        /* one directory changed: listed again, and only its listing saved anew */
        box.root.symlink(helper("report"), "d" + std::to_string(count / 2) + "/probe.com");
        let_the_directories_settle();
        std::string changed = box.root.path() + "/d" + std::to_string(count / 2) + "/probe.com";
        EXPECT_EQ(probe_found(box, path), changed) << count << " directories";
        EXPECT_NE(path_file_identity(box), saved);
        saved = path_file_identity(box);
        EXPECT_EQ(probe_found(box, path), changed) << count << " directories";
        EXPECT_EQ(path_file_identity(box), saved) << count << " directories";
    }
}

TEST(Search, SavedListingsOfTwoPathsTakingTurnsAreBothKept)
{
    /* Two shells with PATHs of 80 directories each, none shared, used in turn. */
    sandbox box;
    const std::string first = make_path(box, "a", 80), second = make_path(box, "b", 80);
    const std::string first_probe = box.root.path() + "/a79/PROBE",
                      second_probe = box.root.path() + "/b79/PROBE";
    let_the_directories_settle();
    ASSERT_EQ(probe_found(box, first), first_probe);
    ASSERT_EQ(probe_found(box, second), second_probe);
    std::string saved = path_file_identity(box);
    for (int turn = 0; turn < 3; turn++)
    {
        EXPECT_EQ(probe_found(box, first), first_probe) << turn;
        EXPECT_EQ(probe_found(box, second), second_probe) << turn;
        EXPECT_EQ(path_file_identity(box), saved) << "the other PATH's listings were dropped";
    }
}

TEST(Search, SavedListingsCutOrRewrittenInPlaceDuringRunsGiveTheRightProgram)
{
    /* d10/PROBE is the program; d15/probe, later on PATH, would be the wrong one. While the
     * runs go on, another program rewrites the shared file in place, each time opened anew:
     * with PROBE spelled PROBX (a listing of d10 without the program), as it was, and cut to
     * nothing. */
    sandbox box;
    std::string path = make_path(box, "d", 20);
    box.root.symlink(helper("report"), "d10/PROBE");
    box.root.symlink(helper("report"), "d15/probe");
    let_the_directories_settle();
    const std::string right = box.root.path() + "/d10/PROBE";
    ASSERT_EQ(probe_found(box, path), right);
    const std::string file = box.root.path() + "/home/.cache/kelp/listings/path";
    const std::string good = read_file(file);
    std::string other = good;
    for (size_t at = other.find("PROBE"); at != std::string::npos; at = other.find("PROBE", at))
        other[at + 4] = 'X';
    ASSERT_NE(other, good);

    std::atomic<bool> done{false};
    std::thread writer(
        [&]
        {
            for (unsigned turn = 0; !done; turn++)
            {
                int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0)
                    continue;
                const std::string &bytes = turn % 3 == 1 ? good : other;
                if (turn % 3 == 2)
                    (void)!ftruncate(fd, 0);
                else
                    (void)!pwrite(fd, bytes.data(), bytes.size(), 0);
                close(fd);
            }
        });
    std::vector<std::string> wrong;
    for (int run = 0; run < 300; run++)
        if (std::string found = probe_found(box, path); found != right)
            wrong.push_back(found);
    done = true;
    writer.join();
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of 300 runs, the first: " << wrong[0];
}

} // namespace
