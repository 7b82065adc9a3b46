/*
 * Processes and jobs: the spawner that CreateProcessW and shell execution share, with
 * CreateProcessW itself (process.cpp); process handles, waits and exit codes, and CloseHandle
 * for every object (handle.cpp); kill-on-close jobs (job.cpp); thread attribute lists
 * (attributes.cpp); which files are programs this host runs (binary.cpp); and the Windows
 * command-line rules that turn a command line into argv (cmdline.cpp).
 */
#ifndef KELP_POSIX_PROCESSES_PROCESSES_H
#define KELP_POSIX_PROCESSES_PROCESSES_H

#include "core/core.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace kelp::posix
{

/* ---- Command lines (cmdline.cpp) ----------------------------------------------------------- */

/*
 * argv from a Windows command line by the rules of the Windows C runtime (2008 and later):
 * the first argument runs to the next blank, or inside double quotes to the closing quote,
 * without backslash processing; the others follow the quote and backslash rules.
 */
std::vector<std::u16string> split_command_line(const WCHAR *command_line);
/* The same rules for a parameter string, every element being a non-first argument. */
std::vector<std::u16string> split_parameters(const WCHAR *parameters);

/* ---- Process objects (handle.cpp) ------------------------------------------------------ */

/*
 * A child held before its exec until it is released (spawn_request::held); what else it holds
 * is the spawner's (process.cpp). It is ended, without running anything, when its creator dies
 * or its last handle closes first.
 */
struct held_child
{
    virtual ~held_child() = default;
    /* Released into a kill-on-close job: it keeps a death signal across its exec, so that the
     * kernel ends it when its creator thread ends. Where it could not arm one, watch_instead
     * is called before it runs (0, or the error of making a watcher). */
    bool dies_with_us = false;
    std::function<DWORD()> watch_instead;
    bool released = false;
};

struct relay_channel;

/* A started child: waited for with waitpid, pinned by a pidfd so that its id is never reused
 * under our feet. A program that runs inside a terminal emulator through our relay has its
 * channel here (relay_channel.h): the handle then stands for that program, the child being
 * the emulator. */
struct process_object : object
{
    pid_t pid = -1;
    int pidfd = -1;
    bool reaped = false;
    DWORD exit_code = STILL_ACTIVE; /* exit status, or 128 + signal */
    /* Held before its exec, until ResumeThread or, when released_by_use, until the first use of
     * its handle (a job's assignment, a wait, its exit code, its close, our exit). */
    std::shared_ptr<held_child> held;
    bool released_by_use = false;
    DWORD release_error = ERROR_SUCCESS; /* of its exec, when its use released it */
    relay_channel *relay = nullptr;      /* owned */
    ~process_object() override;
};

/* The monotonic clock in milliseconds, for the deadlines of waits; the time left until a
 * deadline as poll takes it (-1 for none, a deadline of -1; at most INT_MAX, so that a wait
 * longer than that polls again once that is over). */
long long monotonic_ms();
int poll_timeout(long long deadline);
/* A process's exit code from its wait status: its exit status, or 128 + the signal that ended
 * it. */
DWORD exit_code_of(int status);

/* Collects the children whose handles were closed while they ran and that have ended since. */
void reap_detached_processes();

/* Lets a held child run: 0, or the error of its exec (it has then ended, with 127). */
DWORD release_held_child(held_child &child);
/*
 * From a kill-on-close job's first member on, the termination signals that reach us wait,
 * blocked, for the wait on it that passes them on (WaitForSingleObject): one that came between
 * the member's release and that wait would end us instead, and the member without a word.
 * Programs started later get them unblocked (without_held_signals on their mask).
 */
void hold_termination_signals();
void without_held_signals(sigset_t &mask);

/* Holds the child of a handle until the handle's first use (process_object::held). */
void hold_until_used(process_object &process);
/* Releases the child of a handle that is released by its first use, if it is still held. */
void release_on_use(process_object &process);
/* Whether the exec of a held child's program keeps its death signal: no set-user-id,
 * set-group-id or file capabilities, also on the interpreter of a script. */
bool exec_keeps_death_signal(const held_child &child);

/* What ExitProcess finishes (before_exit): the children still held until the use of their
 * handles are released, and then the jobs' watchers settled (job.cpp), for at most a bound. */
void finish_processes();
void settle_watchers();

/* ---- Processes (process.cpp) --------------------------------------------------------------- */

struct spawn_request
{
    std::string path;              /* Unix path of the executable */
    std::vector<std::string> argv; /* argv[0] included */
    std::string directory;         /* working directory; empty = ours */
    bool inherit_handles = false;  /* FALSE leaves the child only 0, 1 and 2 */
    bool new_session = false;      /* a console of its own: setsid() */
    bool set_nice = false;
    int nice = 0;
    /* "NAME=value" strings the program gets instead of our environment, when has_environment. */
    bool has_environment = false;
    std::vector<std::string> environment;
    /* Held before its exec until it is released (process_object::held). */
    bool held = false;
};

/*
 * Starts the program: fork and exec without a shell. A failure to execute is reported here,
 * as its Win32 error, never as a child exiting with 127. On success *process is a new
 * process_object (a HANDLE the caller owns).
 */
DWORD spawn_process(const spawn_request &request, process_object **process);

/* Moves a pair of new close-on-exec descriptors above the standard streams: with a stream
 * closed, its number is free, and whatever writes to that stream (the diagnostics) would
 * write into the pair. False, with errno, when one could not be moved; both are closed then. */
bool above_standard_streams(int (&pair)[2]);

/* The PROC_THREAD_ATTRIBUTE_MACHINE_TYPE value of an attribute list (attributes.cpp), or
 * IMAGE_FILE_MACHINE_UNKNOWN when the list is null or has none. */
WORD attribute_machine(LPPROC_THREAD_ATTRIBUTE_LIST list);

/* ---- What a file is to the program starters (binary.cpp) ------------------------------ */

/* The format of a file as its first bytes tell it: the one answer to "is this a program?"
 * that GetBinaryTypeW, CreateProcessW, the spawner and shell execution share. */
struct file_format
{
    bool elf = false;                          /* an ELF image */
    bool script = false;                       /* a "#!" script */
    WORD machine = IMAGE_FILE_MACHINE_UNKNOWN; /* of an ELF image, when it is one we name */
};
/*
 * Reads the format of the file at `path`, relative to the directory descriptor `dir`
 * (AT_FDCWD for the current directory): 0, or the error of opening it. Anything other than a
 * regular file has no format. It allocates nothing, so the spawner may ask it after an exec
 * failed. A caller that has just stat'ed the path may give the result (`known`), which then
 * tells whether it is a regular file.
 */
DWORD read_file_format(int dir, const char *path, file_format &format,
                       const struct stat *known = nullptr);
/* Whether this host runs ELF images of `machine` natively (or in its compat mode). */
bool host_runs(WORD machine);

} // namespace kelp::posix

#endif
