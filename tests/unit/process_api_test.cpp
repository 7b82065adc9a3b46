/*
 * The layer's process services called directly: failures of the spawner reported as errors
 * (never as a child that exits with 127, never leaving a zombie), waits with a timeout, exit
 * codes, the ignored interrupt given back to children, attribute lists, GetBinaryTypeW, and
 * jobs that end their members when their handle closes.
 */
#include "files/files.h"
#include "processes/processes.h"
#include "run.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kelp::posix;
using kelp::test::helper;
using kelp::test::temp_dir;

namespace
{

std::u16string dos(const std::string &unix_path)
{
    return unix_to_dos_path(unix_path);
}

/* A variable in our environment, which the programs we start inherit, for one test. */
struct scoped_variable
{
    std::string name;
    scoped_variable(const std::string &n, const std::string &value) : name(n)
    {
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~scoped_variable() { unsetenv(name.c_str()); }
};

/* The started process, or nullptr with *error the spawn's error. */
process_object *spawn(const std::string &path, const std::string &directory = "",
                      DWORD *error = nullptr)
{
    spawn_request request;
    request.path = path;
    request.argv = {path};
    request.directory = directory;
    process_object *process = nullptr;
    DWORD result = spawn_process(request, &process);
    if (error)
        *error = result;
    return result ? nullptr : process;
}

bool no_children_left()
{
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

TEST(spawn_process, failures_are_errors_of_the_call)
{
    temp_dir dir;
    const struct
    {
        std::string path, directory;
        DWORD error;
    } cases[] = {
        {dir.path() + "/missing", "", ERROR_FILE_NOT_FOUND},
        {dir.mkdir("a directory"), "", ERROR_ACCESS_DENIED},
        {dir.file("not-executable", "\177ELF", 0644), "", ERROR_ACCESS_DENIED},
        {dir.file("garbage", "neither ELF nor script\n", 0755), "", ERROR_BAD_EXE_FORMAT},
        {dir.file("bad-interpreter", "#!/nonexistent/interpreter\n", 0755), "",
         ERROR_FILE_NOT_FOUND},
        {helper("report"), dir.path() + "/missing", ERROR_DIRECTORY},
        {helper("report"), dir.file("plain", "x"), ERROR_DIRECTORY},
    };
    for (const auto &c : cases)
    {
        DWORD error = 0;
        SetLastError(0);
        EXPECT_EQ(spawn(c.path, c.directory, &error), nullptr) << c.path << " in " << c.directory;
        EXPECT_EQ(error, c.error) << c.path << " in " << c.directory;
        EXPECT_EQ(GetLastError(), 0u) << "the spawner leaves the last error alone";
        EXPECT_TRUE(no_children_left()) << c.path;
    }
}

TEST(CreateProcessW, argv_from_the_application_name_and_the_command_line)
{
    temp_dir dir;
    std::string path = dir.path() + "/report.txt";
    scoped_variable env("KELP_REPORT", path);
    std::string report = helper("report");
    std::u16string app = dos(report), upper = app;
    for (size_t i = upper.rfind(u'\\'); i < upper.size(); i++)
        upper[i] = (char16_t)toupper(upper[i]);
    std::u16string verbatim = u"\\\\?\\unix" + kelp::posix::from_unix(report);
    std::u16string verbatim_upper = verbatim;
    for (size_t i = verbatim_upper.rfind(u'/'); i < verbatim_upper.size(); i++)
        verbatim_upper[i] = (char16_t)toupper(verbatim_upper[i]);
    const struct
    {
        const char16_t *app;
        std::u16string command_line;
        std::vector<std::string> argv;
    } cases[] = {
        /* The application name wins over the first word, which only fills argv[0]. */
        {app.c_str(), u"\"other name\" a \"b c\" d\\\"e", {report, "a", "b c", "d\"e"}},
        {app.c_str(), u"x ", {report}},
        {nullptr, u"\"" + app + u"\" z", {report, "z"}},
        /* Found whatever the case of its name, and run under its own spelling. */
        {upper.c_str(), u"x y", {report, "y"}},
        {verbatim.c_str(), u"x", {report}},
    };
    for (const auto &c : cases)
    {
        unlink(path.c_str());
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        std::u16string line = c.command_line;
        ASSERT_TRUE(CreateProcessW(c.app, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &si, &pi))
            << GetLastError();
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(pi.dwProcessId, (DWORD) static_cast<process_object *>(pi.hProcess)->pid);
        kelp::test::report rep;
        ASSERT_TRUE(kelp::test::read_report(path, rep));
        EXPECT_EQ(rep.argv, c.argv);
        EXPECT_TRUE(CloseHandle(pi.hProcess));
        EXPECT_TRUE(CloseHandle(pi.hThread));
    }

    const struct
    {
        std::u16string app;
        DWORD error;
    } failures[] = {
        {dos(dir.path() + "/missing"), ERROR_FILE_NOT_FOUND},
        {dos(dir.path() + "/missing/report"), ERROR_PATH_NOT_FOUND},
        {u"Q:\\report", ERROR_PATH_NOT_FOUND},
        /* A verbatim Unix name is that file exactly, not one that differs in case. */
        {verbatim_upper, ERROR_FILE_NOT_FOUND},
    };
    for (const auto &f : failures)
    {
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        SetLastError(0);
        EXPECT_FALSE(CreateProcessW(f.app.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &si, &pi));
        EXPECT_EQ(GetLastError(), f.error);
        EXPECT_EQ(pi.hProcess, nullptr);
    }
    EXPECT_TRUE(no_children_left());
}

TEST(process_handle, waits_with_a_timeout_and_gives_the_exit_code)
{
    scoped_variable env("KELP_SLEEP_MS", "60000");
    process_object *process = spawn(helper("report"));
    ASSERT_NE(process, nullptr);
    DWORD code = 0;
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(process, 20), WAIT_TIMEOUT);
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);

    ASSERT_EQ(kill(process->pid, SIGKILL), 0);
    EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 128u + SIGKILL);
    EXPECT_TRUE(CloseHandle(process));
    EXPECT_TRUE(no_children_left());
}

TEST(process_handle, closing_reaps_a_child_that_has_ended)
{
    scoped_variable env("KELP_EXIT", "7");
    process_object *process = spawn(helper("report"));
    ASSERT_NE(process, nullptr);
    /* Wait for its end without collecting it, as a handle never waited on would see it. */
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, (id_t)process->pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(CloseHandle(process));
    EXPECT_TRUE(no_children_left());
}

TEST(process_handle, bad_handles_fail)
{
    for (HANDLE h : {(HANDLE) nullptr, INVALID_HANDLE_VALUE})
    {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        DWORD code;
        EXPECT_FALSE(GetExitCodeProcess(h, &code));
    }
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    EXPECT_EQ(WaitForSingleObject(job, 0), WAIT_FAILED);
    EXPECT_FALSE(AssignProcessToJobObject(job, job));
    EXPECT_TRUE(CloseHandle(job));
}

TEST(console_interrupt, ignored_for_us_but_not_for_the_programs_we_start)
{
    temp_dir dir;
    std::string path = dir.path() + "/report.txt";
    scoped_variable env("KELP_REPORT", path);
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    process_object *process = spawn(helper("report"));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    kelp::test::report rep;
    ASSERT_TRUE(kelp::test::read_report(path, rep));
    EXPECT_FALSE(rep.ignored_signals & (1ull << (SIGINT - 1)));

    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    CloseHandle(process);
}

TEST(console_interrupt, signals_ignored_before_stay_ignored)
{
    temp_dir dir;
    std::string path = dir.path() + "/report.txt";
    scoped_variable env("KELP_REPORT", path);
    /* As under nohup, or in the background of a non-interactive shell. */
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    process_object *process = spawn(helper("report"));
    ASSERT_NE(process, nullptr);
    WaitForSingleObject(process, INFINITE);
    kelp::test::report rep;
    ASSERT_TRUE(kelp::test::read_report(path, rep));
    EXPECT_TRUE(rep.ignored_signals & (1ull << (SIGHUP - 1)));
    EXPECT_TRUE(rep.ignored_signals & (1ull << (SIGINT - 1)));
    SetConsoleCtrlHandler(nullptr, FALSE);
    signal(SIGHUP, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    CloseHandle(process);
}

TEST(attribute_list, holds_the_machine_type)
{
    SIZE_T size = 0;
    SetLastError(0);
    EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 1024u);

    alignas(8) unsigned char block[1024] = {};
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(block);
    SIZE_T small = size - 1;
    EXPECT_FALSE(InitializeProcThreadAttributeList(list, 1, 0, &small));
    EXPECT_EQ(small, size);
    /* Not initialised yet. */
    USHORT machine = IMAGE_FILE_MACHINE_ARM64;
    EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine,
                                           sizeof(machine), nullptr, nullptr));

    SIZE_T given = 1024;
    ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &given));
    EXPECT_EQ(attribute_machine(list), IMAGE_FILE_MACHINE_UNKNOWN);
    EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine, 4,
                                           nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(
        UpdateProcThreadAttribute(list, 0, 0x20000, &machine, sizeof(machine), nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine,
                                          sizeof(machine), nullptr, nullptr));
    /* The value is copied in: the caller's variable may change afterwards. */
    machine = IMAGE_FILE_MACHINE_I386;
    EXPECT_EQ(attribute_machine(list), IMAGE_FILE_MACHINE_ARM64);
    /* Set again: the one attribute is replaced, the list of one does not overflow. */
    ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine,
                                          sizeof(machine), nullptr, nullptr));
    EXPECT_EQ(attribute_machine(list), IMAGE_FILE_MACHINE_I386);
    DeleteProcThreadAttributeList(list);
    EXPECT_EQ(attribute_machine(list), IMAGE_FILE_MACHINE_UNKNOWN);
    EXPECT_EQ(attribute_machine(nullptr), IMAGE_FILE_MACHINE_UNKNOWN);
}

TEST(GetBinaryTypeW, only_elf_images_of_this_host)
{
    temp_dir dir;
    auto elf = [](unsigned char machine, unsigned char cls)
    {
        std::string h("\177ELF", 4);
        h += (char)cls;
        h += '\1';
        h += '\1';
        h.append(9, '\0');
        h += '\2';
        h += '\0';
        h += (char)machine;
        h += '\0';
        return h + std::string(44, '\0');
    };
    const struct
    {
        std::string path;
        BOOL ok;
        DWORD type_or_error;
    } cases[] = {
        {helper("report"), TRUE, SCS_64BIT_BINARY},
#if defined(__x86_64__)
        {dir.file("i386", elf(3, 1), 0755), TRUE, SCS_32BIT_BINARY},
        {dir.file("aarch64", elf(183, 2), 0755), FALSE, ERROR_BAD_EXE_FORMAT},
#endif
        {dir.file("riscv", elf(243, 2), 0755), FALSE, ERROR_BAD_EXE_FORMAT},
        {dir.file("script", "#!/bin/sh\n", 0755), FALSE, ERROR_BAD_EXE_FORMAT},
        {dir.file("notes.txt", "text"), FALSE, ERROR_BAD_EXE_FORMAT},
        {dir.file("short", "\177EL", 0755), FALSE, ERROR_BAD_EXE_FORMAT},
        {dir.mkdir("directory"), FALSE, ERROR_BAD_EXE_FORMAT},
        /* An image without an execute bit: not for anyone, root included. */
        {dir.file("no-x", kelp::test::read_file(helper("report")), 0644), FALSE,
         ERROR_ACCESS_DENIED},
        {dir.path() + "/missing", FALSE, ERROR_FILE_NOT_FOUND},
        {dir.path() + "/missing/deeper", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases)
    {
        DWORD type = 0xdead;
        SetLastError(0);
        BOOL ok = GetBinaryTypeW(dos(c.path).c_str(), &type);
        EXPECT_EQ(ok, c.ok) << c.path;
        EXPECT_EQ(ok ? type : GetLastError(), c.type_or_error) << c.path;
    }
}

TEST(job, closing_the_last_handle_ends_the_members_it_should)
{
    scoped_variable env("KELP_SLEEP_MS", "60000");
    for (DWORD limits : {(DWORD)JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, (DWORD)0})
    {
        process_object *process = spawn(helper("report"));
        ASSERT_NE(process, nullptr);
        HANDLE job = CreateJobObjectA(nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
        info.BasicLimitInformation.LimitFlags = limits | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
        EXPECT_FALSE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, 100));
        ASSERT_TRUE(
            SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof(info)));
        ASSERT_TRUE(AssignProcessToJobObject(job, process));
        EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(job));
        if (limits)
        {
            EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
            DWORD code = 0;
            GetExitCodeProcess(process, &code);
            EXPECT_EQ(code, 128u + SIGKILL);
        }
        else
        {
            EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
            kill(process->pid, SIGKILL);
            WaitForSingleObject(process, INFINITE);
        }
        CloseHandle(process);
        /* The watcher was collected when the job closed. */
        EXPECT_TRUE(no_children_left());
    }
}
