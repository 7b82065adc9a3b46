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
#include <dlfcn.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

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

/* From now on the system call `nr` fails with ENOSYS in this process and its children, as
 * where a kernel lacks it or a sandbox's filter refuses it. False when no filter can be set. */
bool refuse_system_call(long nr)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned int)nr, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool no_children_left()
{
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

void pause_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) && errno == EINTR)
        ;
}

/* Collects the children that end within the time; true when none is left. */
bool children_end_by_themselves(long timeout_ms = 10000)
{
    for (long waited = 0; waited < timeout_ms; waited += 10)
    {
        while (waitpid(-1, nullptr, WNOHANG) > 0)
            ;
        if (no_children_left())
            return true;
        pause_ms(10);
    }
    return false;
}

/* 'Z' for a zombie, 0 for a process that is gone. */
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

HANDLE kill_on_close_job()
{
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof(info));
    return job;
}

/* While set, clone() loses CLONE_PIDFD on its way to the kernel, as on kernels before 5.2,
 * which ignore the flag. */
bool clone_without_pidfd = false;

} // namespace

/* Our clone, in front of the C library's, for the test above. */
extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    using clone_fn = int (*)(int (*)(void *), void *, int, void *, ...);
    static auto real = reinterpret_cast<clone_fn>(dlsym(RTLD_NEXT, "clone"));
    /* The optional arguments are there only where the flags ask for them. */
    void *parent_tid = nullptr, *tls = nullptr, *child_tid = nullptr;
    va_list ap;
    va_start(ap, arg);
    if (flags & (CLONE_PARENT_SETTID | CLONE_PIDFD | CLONE_SETTLS | CLONE_CHILD_SETTID |
                 CLONE_CHILD_CLEARTID))
        parent_tid = va_arg(ap, void *);
    if (flags & (CLONE_SETTLS | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID))
        tls = va_arg(ap, void *);
    if (flags & (CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID))
        child_tid = va_arg(ap, void *);
    va_end(ap);
    if (clone_without_pidfd)
        flags &= ~CLONE_PIDFD;
    return real(fn, stack, flags, arg, parent_tid, tls, child_tid);
}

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

TEST(spawn_process, without_clone_pidfd_the_pidfd_is_opened_or_the_creation_fails)
{
    /* A kernel that ignores CLONE_PIDFD, or an emulated vfork: the pidfd is opened after the
     * clone, and the child is waited for as any other. Where pidfd_open is missing too (a
     * filter refuses it), no process handle can be made: the creation fails and leaves no
     * child. Each in a child, which the filters bind; clone3 refused there, so that the spawner
     * takes the C library's clone, which this test stands in front of. */
    scoped_variable code("KELP_EXIT", "9");
    for (bool pidfd_open_refused : {false, true})
    {
        pid_t tester = fork();
        ASSERT_GE(tester, 0);
        if (tester == 0)
        {
            alarm(20);
            if (!refuse_system_call(SYS_clone3) ||
                (pidfd_open_refused && !refuse_system_call(SYS_pidfd_open)))
                _exit(2);
            clone_without_pidfd = true;
            DWORD error = ERROR_SUCCESS;
            process_object *process = spawn(helper("report"), "", &error);
            if (pidfd_open_refused)
                _exit(process ? 3 : error == ERROR_SUCCESS ? 4 : no_children_left() ? 0 : 5);
            DWORD exit_code = 0;
            if (!process || process->pidfd < 0)
                _exit(6);
            if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0 ||
                !GetExitCodeProcess(process, &exit_code) || exit_code != 9)
                _exit(7);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(tester, &status, 0), tester);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "pidfd_open refused: " << pidfd_open_refused;
    }
}

TEST(spawn_process, without_clone3_handlers_are_reset_by_hand)
{
    /* Kernels before 5.5 and filters that refuse clone3: the spawner clones with the C
     * library and resets our handlers itself. What the program sees is the same: a signal we
     * catch is at its default, one ignored before us stays ignored, and the interrupt that we
     * ignore only for ourselves is at its default. */
    temp_dir dir;
    std::string path = dir.path() + "/report.txt";
    scoped_variable env("KELP_REPORT", path);
    pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0)
    {
        alarm(20);
        if (!refuse_system_call(SYS_clone3))
            _exit(2);
        signal(SIGUSR1, [](int) {});
        signal(SIGHUP, SIG_IGN);
        if (!SetConsoleCtrlHandler(nullptr, TRUE))
            _exit(3);
        process_object *process = spawn(helper("report"));
        if (!process || WaitForSingleObject(process, 10000) != WAIT_OBJECT_0)
            _exit(4);
        kelp::test::report rep;
        if (!kelp::test::read_report(path, rep))
            _exit(5);
        auto bit = [&](int sig) { return (rep.ignored_signals >> (sig - 1)) & 1; };
        _exit(bit(SIGHUP) && !bit(SIGINT) && !bit(SIGUSR1) ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CreateProcessW, environment_block_is_honoured_or_refused)
{
    temp_dir dir;
    std::string path = dir.path() + "/report.txt";
    std::u16string app = dos(helper("report"));
    std::u16string block;
    for (const std::u16string &variable :
         {u"KELP_REPORT=" + kelp::posix::from_unix(path),
          std::u16string(u"KELP_REPORT_ENV=ONLY,HOME"), std::u16string(u"ONLY=\u00e9t\u00e9")})
        block += variable + u'\0';
    block += u'\0';
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    std::u16string line = u"x";
    ASSERT_TRUE(CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi))
        << GetLastError();
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    kelp::test::report rep;
    ASSERT_TRUE(kelp::test::read_report(path, rep));
    EXPECT_EQ(rep.env, (std::map<std::string, std::string>{{"ONLY", "\xc3\xa9t\xc3\xa9"}}));

    /* A block in the ANSI code page is not taken, rather than ignored. */
    const char ansi[] = "ONLY=yes\0";
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                const_cast<char *>(ansi), nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(no_children_left());
}

TEST(process_handle, closing_a_running_child_leaves_no_zombie)
{
    scoped_variable env("KELP_SLEEP_MS", "100");
    process_object *process = spawn(helper("report"));
    ASSERT_NE(process, nullptr);
    pid_t pid = process->pid;
    EXPECT_TRUE(CloseHandle(process));
    EXPECT_NE(process_state(pid), 0) << "closing a handle does not end its process";
    /* Wait for its end without collecting it, then let the layer work again. */
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
    process_object *next = spawn("/bin/true");
    ASSERT_NE(next, nullptr);
    WaitForSingleObject(next, INFINITE);
    CloseHandle(next);
    EXPECT_EQ(process_state(pid), 0);
    EXPECT_TRUE(no_children_left());
}

TEST(job, watchers_end_with_their_members)
{
    /* Members that end by themselves while the job stays open: their watchers end too. One
     * that ends within its first second has a watcher that notices at the end of that second;
     * one that runs longer has a watcher that ends with it. */
    const struct
    {
        const char *sleep_ms;
        int members;
        long watchers_gone_within_ms;
    } cases[] = {{"50", 20, 10000}, {"1300", 3, 500}};
    for (const auto &c : cases)
    {
        scoped_variable env("KELP_SLEEP_MS", c.sleep_ms);
        HANDLE job = kill_on_close_job();
        std::vector<process_object *> members;
        for (int i = 0; i < c.members; i++)
        {
            members.push_back(spawn(helper("report")));
            ASSERT_NE(members.back(), nullptr);
            ASSERT_TRUE(AssignProcessToJobObject(job, members.back()));
        }
        for (process_object *member : members)
        {
            EXPECT_EQ(WaitForSingleObject(member, 10000), WAIT_OBJECT_0);
            CloseHandle(member);
        }
        EXPECT_TRUE(children_end_by_themselves(c.watchers_gone_within_ms))
            << "members of " << c.sleep_ms << " ms";
        EXPECT_TRUE(CloseHandle(job));
    }
}

TEST(job, watcher_is_outside_our_group_and_session)
{
    scoped_variable env("KELP_SLEEP_MS", "60000");
    HANDLE job = kill_on_close_job();
    process_object *member = spawn(helper("report"));
    ASSERT_NE(member, nullptr);
    ASSERT_TRUE(AssignProcessToJobObject(job, member));
    /* The watcher leaves our group and session while we go on; what ExitProcess runs before
     * the end waits until it has. Then it is our only child besides the member. */
    ASSERT_NE(kelp::posix::before_exit, nullptr);
    kelp::posix::before_exit();
    bool seen = false;
    std::ifstream children("/proc/self/task/" + std::to_string(gettid()) + "/children");
    for (pid_t pid; children >> pid;)
        if (pid != member->pid)
        {
            seen = true;
            EXPECT_NE(getpgid(pid), getpgrp());
            EXPECT_NE(getsid(pid), getsid(0));
        }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(CloseHandle(job));
    EXPECT_EQ(WaitForSingleObject(member, 10000), WAIT_OBJECT_0);
    CloseHandle(member);
    EXPECT_TRUE(no_children_left());
}

TEST(job, members_die_where_the_kernel_lacks_a_call)
{
    /* A sandbox whose filter refuses close_range, as kernels before 5.9 lack it: the spawner
     * and the watcher close descriptors one by one, so the watcher holds no copy of the job's
     * write end, sees the end of the pipe, and kills the member. Without clone3 (kernels
     * before 5.3, filters, valgrind) both are made another way and behave the same; the
     * watcher still leaves our group and session. Each in a child, which the filter binds,
     * with an alarm in case the close of the job hangs. */
    scoped_variable env("KELP_SLEEP_MS", "60000");
    for (long refused : {(long)SYS_close_range, (long)SYS_clone3})
    {
        pid_t tester = fork();
        ASSERT_GE(tester, 0);
        if (tester == 0)
        {
            alarm(20);
            if (!refuse_system_call(refused))
                _exit(2);
            if (refused == SYS_close_range && (close_range(3, ~0U, 0) == 0 || errno != ENOSYS))
                _exit(3);
            process_object *member = spawn(helper("report"));
            HANDLE job = kill_on_close_job();
            if (!member || !AssignProcessToJobObject(job, member))
                _exit(4);
            kelp::posix::before_exit();
            std::ifstream children("/proc/self/task/" + std::to_string(gettid()) + "/children");
            for (pid_t pid; children >> pid;)
                if (pid != member->pid && (getpgid(pid) == getpgrp() || getsid(pid) == getsid(0)))
                    _exit(5);
            CloseHandle(job);
            DWORD code = 0;
            if (WaitForSingleObject(member, 10000) != WAIT_OBJECT_0 ||
                !GetExitCodeProcess(member, &code) || code != 128 + SIGKILL)
                _exit(6);
            _exit(no_children_left() ? 0 : 7);
        }
        int status = 0;
        ASSERT_EQ(waitpid(tester, &status, 0), tester);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "refused: system call " << refused;
    }
}
