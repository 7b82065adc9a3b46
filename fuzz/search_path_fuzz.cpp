/*
 * The program search over a small fixture tree, with any PATH, PATHEXT and name: what it
 * finds exists, holds the name it was asked for (for a bare name), and is found again by a
 * second search. A miss leaves the result alone.
 *
 * Input: PATH, PATHEXT and the name, separated by NUL bytes, as Unix text (the layer gives
 * PATH its Windows view; the name is converted as the process entry converts argv). A missing
 * field leaves its variable unset; the name defaults to "tool". The search runs in the
 * fixture's root, so relative entries such as "bin" name its folders.
 */
#include "fuzz_target.h"

#include "start.h"
#include "core/core.h"

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

/* Folders with programs and documents of every sort of name, a directory that looks like a
 * program, a symlink loop, a folder we may not read (root may), a name with a ';', and a
 * folder whose full form is longer than MAX_PATH. */
struct fixture
{
    kelp::fuzz::scratch_folder scratch{"search-fuzz"};
    const std::string root = scratch.path;
    int root_fd = -1;

    fixture()
    {
        const std::string long_dir = "long/" + std::string(200, 'l') + "/" + std::string(100, 'L'),
                          long_tool = long_dir + "/tool.exe";
        for (const char *dir : {"bin", "upper", "sp ace", "semi;colon", "dir.exe", "deep/er",
                                "closed", "cyc", long_dir.c_str()})
            std::filesystem::create_directories(root + "/" + dir);
        for (const char *file :
             {"bin/tool.exe", "bin/Tool.BAT", "bin/noext", "bin/doc.txt", "bin/name.with.dots",
              "upper/TOOL.EXE", "sp ace/run.cmd", "semi;colon/x.exe", "deep/er/tool.com",
              "closed/tool.exe", "tool.txt", long_tool.c_str()})
            close(open((root + "/" + file).c_str(), O_CREAT | O_WRONLY, 0755));
        FUZZ_CHECK(symlink("loop", (root + "/loop").c_str()) == 0);
        FUZZ_CHECK(symlink("../cyc", (root + "/cyc/again").c_str()) == 0);
        chmod((root + "/closed").c_str(), 0);
        root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
        FUZZ_CHECK(root_fd >= 0);
    }

    ~fixture()
    {
        close(root_fd);
        /* Readable again, so that the scratch folder goes with all it holds. */
        chmod((root + "/closed").c_str(), 0755);
    }
};

/* One input's environment and working directory, put back afterwards: the replay runs in the
 * unit tests' own process. */
class scoped_world
{
  public:
    scoped_world(int dir_fd) : cwd_fd_(open(".", O_RDONLY | O_DIRECTORY))
    {
        save("PATH");
        save("PATHEXT");
        FUZZ_CHECK(fchdir(dir_fd) == 0);
    }
    ~scoped_world()
    {
        for (const auto &[name, value] : saved_)
        {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        if (cwd_fd_ >= 0)
        {
            if (fchdir(cwd_fd_) != 0)
                abort();
            close(cwd_fd_);
        }
    }

  private:
    void save(const char *name)
    {
        const char *value = getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    int cwd_fd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void set_variable(const char *name, const std::vector<std::string> &fields, size_t i)
{
    if (i < fields.size())
        setenv(name, fields[i].c_str(), 1);
    else
        unsetenv(name);
}

} // namespace

KELP_FUZZ_TARGET(search_path)
{
    static fixture tree;
    scoped_world world(tree.root_fd);

    std::vector<std::string> fields;
    if (size)
        fields = kelp::fuzz::fields(data, size);
    set_variable("PATH", fields, 0);
    set_variable("PATHEXT", fields, 1);
    std::u16string name = kelp::posix::from_unix(fields.size() > 2 ? fields[2] : "tool");

    WCHAR untouched[] = u"untouched";
    WCHAR *found = untouched;
    BOOL ok = search_path(name.c_str(), &found);
    if (!ok)
    {
        FUZZ_CHECK(found == untouched);
        return 0;
    }
    std::u16string path = found;
    free(found);
    FUZZ_CHECK(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
    if (name.find_first_of(u"/\\:") == std::u16string::npos)
        FUZZ_CHECK(path.find(name) != std::u16string::npos);

    WCHAR *again = nullptr;
    FUZZ_CHECK(search_path(name.c_str(), &again));
    FUZZ_CHECK(path == again);
    free(again);
    return 0;
}
