/*
 * What the files of shell execution share: the request as the launch roads read it and the
 * resolved target. ShellExecuteExW (shell_execute.cpp) resolves the target and runs
 * executables itself; documents and URLs go to their associated application (shell_open.cpp),
 * over the session bus for an application that the bus starts (dbus_activation.cpp, with the
 * bus client of dbus.h), and to the desktop portal inside a sandbox (portal.cpp). cmd.exe is
 * the user's shell (command_interpreter.cpp). A program waited for in a terminal emulator runs
 * there through our relay (terminal_relay.cpp).
 */
#ifndef KELP_POSIX_SHELL_SHELL_H
#define KELP_POSIX_SHELL_SHELL_H

#include "processes/processes.h"
#include "processes/relay_channel.h"

#include <string>
#include <sys/stat.h>

namespace kelp::posix::xdg
{
struct association;
}

namespace kelp::posix::shell
{

struct target
{
    bool is_url = false;
    std::string url;    /* a URL that does not name a local file, as given */
    std::string scheme; /* its scheme, lower-cased */
    std::string path;   /* otherwise the Unix path of the file or directory */
    struct stat st = {};
};

struct request
{
    const SHELLEXECUTEINFOW *info;
    std::string directory; /* lpDirectory as a Unix path; empty: the current directory */
    bool own_console;      /* a session of its own, unless SEE_MASK_NO_CONSOLE */
};

/* Opens a document or URL: through the desktop portal inside a sandbox (portal.cpp), else,
 * and where no portal is there, with open_with_association. 0 or the error. */
DWORD open_document(const request &req, const target &t, process_object **process);

/* Opens the target with the application associated with its type, or with the one lpClass
 * names: 0, or ERROR_NO_ASSOCIATION when there is none, or the error of starting it. */
DWORD open_with_association(const request &req, const target &t, process_object **process);

/* The bare name "cmd.exe" in any case: the Windows command interpreter
 * (command_interpreter.cpp). */
bool is_command_interpreter(const WCHAR *name);
/* Runs the user's shell for cmd.exe with lpParameters as its arguments: 0 or the error. */
DWORD run_command_interpreter(const request &req, process_object **process);

/*
 * For an application whose entry has DBusActivatable=true, opens the target over the session
 * bus (dbus_activation.cpp): 0 with `opened` when it took the target, 0 without it when the
 * entry's Exec is to run instead, else the error. Other entries are left to their Exec.
 */
DWORD open_over_bus(const request &req, const target &t, const xdg::association &app, bool &opened,
                    process_object **process);

/*
 * Puts a terminal emulator in front of `argv` (terminal_relay.cpp), and, for a caller that
 * waits for the program, our relay between the two, listening on `relay` for it. False when
 * there is no emulator: argv is unchanged.
 */
bool terminal_command(const request &req, std::vector<std::string> &argv,
                      const std::string &search_path, relay_listener &relay);
/* Once the emulator of a terminal_command runs as *process: when a relay is to come, waits
 * for it, and the handle then stands for the program. 0, or the error of executing the
 * program, when *process is closed and null. */
DWORD connect_relay(relay_listener &relay, process_object **process);

/* The hInstApp that a failure with this Win32 error gives: its SE_ERR_* code. */
HINSTANCE instance_for_error(DWORD error);

/* Starts a program for shell execution (shell_execute.cpp): one that runs in start's own
 * terminal keeps it until it ends, unless the caller waits for it itself; one whose handle the
 * caller keeps is held until the handle's first use, so that a job can take it before it
 * runs. 0 or the error. */
DWORD spawn_program(const request &req, spawn_request &spawn, bool in_our_terminal,
                    process_object **process);

/* The trace record of an argv about to be executed, each argument in its debug form. */
void trace_exec(const char *function, const std::vector<std::string> &argv);

} // namespace kelp::posix::shell

#endif
