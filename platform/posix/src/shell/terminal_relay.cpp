/*
 * A program that shell execution runs in a terminal emulator, for a caller that waits for it
 * (SEE_MASK_NOCLOSEPROCESS): the emulator's own process tells nothing of the program (one
 * exits 0 whatever the program did, a server-based one hands the program to its server and
 * exits at once), so the program is started there by our relay (kelp-terminal-relay, in
 * lib/kelp/ beside start's bin/), which connects back to us and reports on it. The process
 * handle then stands for the program: its wait, exit code, signals and kill on close go
 * through the relay's channel (processes/relay_channel.h). Where the relay cannot be had, the
 * handle stays the emulator's, as without a relay, and a warn record says so. A caller that
 * does not wait gets the emulator with the program, and no relay.
 */
#include "shell.h"
#include "processes/relay_protocol.h"
#include "xdg/terminal.h"

#include <kelp/debug.h>

#include <stdlib.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(shell);

namespace kelp::posix::shell
{
namespace
{

/* How long a relay may take to connect: an emulator's server may have to start first. */
constexpr int relay_bound_ms = 10000;

/* The relay, found from our own path: installed under lib/kelp/ beside bin/, in a build tree
 * under lib/kelp/ beside start. Empty when there is none. */
std::string relay_path()
{
    std::string self(256, '\0');
    for (;;)
    {
        ssize_t n = readlink("/proc/self/exe", &self[0], self.size());
        if (n < 0)
            return std::string();
        if ((size_t)n < self.size())
        {
            self.resize((size_t)n);
            break;
        }
        self.resize(self.size() * 2);
    }
    /* The kernel's path of our image has no symbolic links and no dot-dot. */
    std::string dir = self.substr(0, self.rfind('/'));
    std::string prefix = dir.substr(0, dir.rfind('/'));
    for (const std::string &folder : {prefix + "/lib/kelp/", dir + "/lib/kelp/"})
    {
        std::string candidate = folder + relay_program_name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

} // namespace

bool terminal_command(const request &req, std::vector<std::string> &argv,
                      const std::string &search_path, relay_listener &relay)
{
    std::vector<std::string> command;
    if (req.info->fMask & SEE_MASK_NOCLOSEPROCESS)
    {
        std::string program = relay_path();
        DWORD error = program.empty() ? ERROR_SUCCESS : relay.listen(getenv("XDG_RUNTIME_DIR"));
        if (program.empty())
            WARN("no %s beside start: the handle is the terminal emulator's\n", relay_program_name);
        else if (error == ERROR_PATH_NOT_FOUND)
            WARN("no usable runtime directory for the relay: the handle is the terminal "
                 "emulator's\n");
        else if (error)
            WARN("no socket for the relay (error %u): the handle is the terminal emulator's\n",
                 (unsigned int)error);
        else
            command = {program, relay.path()};
    }
    command.insert(command.end(), argv.begin(), argv.end());
    if (!xdg::wrap_in_terminal(command, search_path))
    {
        relay.close();
        return false;
    }
    argv.swap(command);
    return true;
}

DWORD connect_relay(relay_listener &relay, process_object **process)
{
    if (!relay.listening())
        return ERROR_SUCCESS;
    process_object &emulator = **process;
    /* The emulator runs at once, not held for the caller's use of the handle: the relay it
     * starts must come. The program is what the handle holds until its first use. */
    DWORD error = emulator.held ? release_held_child(*emulator.held) : ERROR_SUCCESS;
    if (!error && !(emulator.relay = relay.accept(emulator, relay_bound_ms)))
        WARN("the relay did not come: the handle is the terminal emulator's\n");
    /* A handle that could not be held until its use runs its program at once. */
    else if (!error && !emulator.released_by_use)
        error = emulator.relay->release();
    if (error)
    {
        CloseHandle((HANDLE) static_cast<object *>(&emulator));
        *process = nullptr;
    }
    return error;
}

} // namespace kelp::posix::shell
