/*
 * The Windows command interpreter, cmd.exe, on this host: the user's shell. Programs ask for
 * it by that bare name (start does with no target), and no file of that name is found here,
 * so shell execution gives the name this meaning once the lookup has missed; a real cmd.exe
 * that the lookup finds is opened like any other file. The shell is $SHELL, else the shell of
 * the user's entry in the password database, else /bin/sh. With a console of its own and a
 * display it opens in a terminal emulator, chosen as for Terminal=true entries; otherwise it
 * works in start's own terminal, which it then holds until it ends.
 */
#include "shell.h"
#include "files/files.h"
#include "xdg/terminal.h"

#include <kelp/debug.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(shell);

namespace kelp::posix::shell
{
namespace
{

bool equals_ignoring_ascii_case(const WCHAR *s, const char *ascii)
{
    for (; *ascii; s++, ascii++)
    {
        WCHAR c = *s >= 'A' && *s <= 'Z' ? (WCHAR)(*s + ('a' - 'A')) : *s;
        if (c != (WCHAR)*ascii)
            return false;
    }
    return !*s;
}

/* A login shell named by the password database: getpwuid_r with a buffer that grows. */
std::string password_database_shell()
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer((size_t)(hint > 0 ? hint : 1024), '\0');
    for (;;)
    {
        struct passwd pw, *found = nullptr;
        int err = getpwuid_r(getuid(), &pw, &buffer[0], buffer.size(), &found);
        if (err == ERANGE && buffer.size() < (1u << 20))
        {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        throw_if_short(err);
        return found && found->pw_shell && *found->pw_shell ? found->pw_shell : "";
    }
}

const char *debug_unix(const std::string &s)
{
    return debugstr_w(from_unix(s).c_str());
}

/* $SHELL, else the password database's, else /bin/sh; a name without a slash is looked up on
 * `search_path`. */
std::string user_shell(const std::string &search_path)
{
    const char *from_environment = getenv("SHELL");
    std::string shell;
    if (from_environment && *from_environment)
        shell = find_program(from_environment, search_path);
    if (shell.empty() && !(shell = password_database_shell()).empty())
        shell = find_program(shell, search_path);
    return shell.empty() ? "/bin/sh" : shell;
}

} // namespace

bool is_command_interpreter(const WCHAR *name)
{
    return name && equals_ignoring_ascii_case(name, "cmd.exe");
}

DWORD run_command_interpreter(const request &req, process_object **process)
{
    std::string search_path = unix_search_path();
    spawn_request spawn;
    spawn.argv.push_back(user_shell(search_path));
    if (req.info->lpParameters)
        for (const std::u16string &arg : split_parameters(req.info->lpParameters))
            spawn.argv.push_back(to_unix(arg));
    TRACE("shell %s\n", debug_unix(spawn.argv[0]));

    bool in_our_terminal = true;
    relay_listener relay;
    if (!req.own_console)
        TRACE("in this terminal: the console is shared\n");
    else if (!xdg::display_available())
        TRACE("in this terminal: no display\n");
    else if (!terminal_command(req, spawn.argv, search_path, relay))
        TRACE("in this terminal: no terminal emulator\n");
    else
        in_our_terminal = false;
    spawn.path = spawn.argv[0];
    spawn.directory = req.directory;
    spawn.new_session = !in_our_terminal;
    trace_exec(__func__, spawn.argv);
    if (DWORD error = spawn_program(req, spawn, in_our_terminal, process))
        return error;
    return connect_relay(relay, process);
}

} // namespace kelp::posix::shell
