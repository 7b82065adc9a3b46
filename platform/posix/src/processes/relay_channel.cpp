/*
 * start's end of the terminal relay: the listener that one relay connects to, and the channel
 * on which a process handle waits for the program the relay runs. Only our own user's relay is
 * taken: the socket lies in a folder that only we may enter, of a random name, and the
 * credentials that the kernel gives for the connecting process (SO_PEERCRED) must be ours.
 * After the first such connection the socket is gone, so nothing else can ever connect.
 */
#include "processes/relay_channel.h"
#include "processes/relay_protocol.h"

#include <kelp/debug.h>

#include <algorithm>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(process);

namespace kelp::posix
{
namespace
{

/* One message of the relay: 1, or 0 when the connection has ended, or -1 with errno. */
int receive(int fd, relay_message &message)
{
    ssize_t got;
    while ((got = recv(fd, &message, sizeof(message), 0)) < 0 && errno == EINTR)
        ;
    if (got < 0)
        return -1;
    return got == sizeof(message) ? 1 : 0;
}

/* Whether the emulator has ended other than with status 0. A server-based emulator's own
 * process ends with 0 as soon as it has handed the command over, well before our relay may
 * connect; one that fails ends otherwise. It stays unreaped for its handle. */
bool emulator_failed(const process_object &emulator)
{
    siginfo_t info = {};
    if (waitid(P_PID, (id_t)emulator.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != emulator.pid)
        return false;
    return !(info.si_code == CLD_EXITED && info.si_status == 0);
}

} // namespace

relay_channel::~relay_channel()
{
    if (fd >= 0)
        ::close(fd);
}

DWORD relay_channel::release()
{
    if (released)
        return ERROR_SUCCESS;
    released = true;
    TRACE("relay released\n");
    send_message(relay_run, 0);
    relay_message message;
    while (receive(fd, message) > 0)
        if (message.kind == relay_started)
        {
            program = message.value;
            TRACE("relayed pid %d\n", (int)program);
            return ERROR_SUCCESS;
        }
        else if (message.kind == relay_failed)
        {
            ended = true;
            exit_code = 127;
            return error_from_errno(message.value);
        }
    /* Gone without a word: whatever it ran died with it. */
    TRACE("the relay went before it ran the program\n");
    ended = true;
    exit_code = 128 + SIGKILL;
    return ERROR_SUCCESS;
}

bool relay_channel::wait(DWORD milliseconds)
{
    long long deadline = milliseconds == INFINITE ? -1 : monotonic_ms() + milliseconds;
    while (!ended)
    {
        pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, poll_timeout(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 && poll_timeout(deadline) == 0)
            return false;
        if (ready == 0)
            continue;
        relay_message message;
        int got = ready < 0 ? -1 : receive(fd, message);
        if (got <= 0)
        {
            /* The relay is gone without a report: its program died with it. */
            TRACE("relay of pid %d gone without a report\n", (int)program);
            ended = true;
            exit_code = 128 + SIGKILL;
        }
        else if (message.kind == relay_ended)
        {
            ended = true;
            exit_code = exit_code_of(message.value);
            TRACE("relayed pid %d ended, exit code %u\n", (int)program, (unsigned int)exit_code);
        }
    }
    return true;
}

bool relay_channel::send_message(int32_t kind, int32_t value)
{
    relay_message message = {kind, value};
    ssize_t sent;
    while ((sent = send(fd, &message, sizeof(message), MSG_NOSIGNAL)) < 0 && errno == EINTR)
        ;
    return sent == sizeof(message);
}

bool relay_channel::pass_signal(int signal)
{
    TRACE("signal %d to relayed pid %d\n", signal, (int)program);
    return !ended && send_message(relay_signal, signal);
}

bool relay_channel::kill_on_close()
{
    TRACE("kill on close\n");
    return !ended && send_message(relay_kill_on_close, 0);
}

DWORD relay_listener::listen(const char *runtime_dir)
{
    close();
    struct stat st;
    if (!runtime_dir || runtime_dir[0] != '/' || lstat(runtime_dir, &st) || !S_ISDIR(st.st_mode) ||
        st.st_uid != getuid() || (st.st_mode & 077))
        return ERROR_PATH_NOT_FOUND;
    /* Both names are made before the folder, and kept by moves, which allocate nothing: a
     * shortage never leaves a folder or a socket behind. The folder's name is the random
     * part, which mkdtemp writes in place (or fails). */
    std::string folder = std::string(runtime_dir) + "/kelp-relay-XXXXXX";
    std::string path = folder + "/relay";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return ERROR_FILENAME_EXCED_RANGE;
    if (!mkdtemp(&folder[0]))
        return error_from_errno(errno);
    std::copy(folder.begin(), folder.end(), path.begin());
    folder_ = std::move(folder);
    path_ = std::move(path);
    path_.copy(address.sun_path, path_.size());
    socket_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0 || bind(socket_, (sockaddr *)&address, sizeof(address)) || ::listen(socket_, 1))
    {
        DWORD error = error_from_errno(errno);
        close();
        return error;
    }
    return ERROR_SUCCESS;
}

void relay_listener::close()
{
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
    if (!path_.empty())
        unlink(path_.c_str());
    if (!folder_.empty())
        rmdir(folder_.c_str());
    path_.clear();
    folder_.clear();
}

relay_channel *relay_listener::accept(const process_object &emulator, int milliseconds)
{
    long long deadline = monotonic_ms() + milliseconds;
    int connection = -1;
    bool watch_emulator = true;
    while (connection < 0)
    {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {emulator.pidfd, POLLIN, 0}};
        int ready = poll(fds, watch_emulator ? 2 : 1, poll_timeout(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
        {
            TRACE("no relay within %d ms\n", milliseconds);
            close();
            return nullptr;
        }
        if (fds[1].revents)
        {
            watch_emulator = false;
            /* A relay that connected before its emulator ended (an emulator that executes
             * its command in its own place ends with the relay) still counts. */
            pollfd pending = {socket_, POLLIN, 0};
            if (emulator_failed(emulator) && poll(&pending, 1, 0) <= 0)
            {
                TRACE("the emulator failed before the relay came\n");
                close();
                return nullptr;
            }
        }
        /* The listener does not block: with nothing pending, the wait goes on. */
        int peer = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            continue;
        ucred credentials = {};
        socklen_t size = sizeof(credentials);
        if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
            credentials.uid == getuid())
            connection = peer;
        else
        {
            WARN("refused a relay connection of uid %d\n", (int)credentials.uid);
            ::close(peer);
        }
    }
    close();
    try
    {
        return new relay_channel(connection, -1);
    }
    catch (...)
    {
        ::close(connection);
        throw;
    }
}

} // namespace kelp::posix
