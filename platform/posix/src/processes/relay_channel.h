/*
 * start's end of the terminal relay (relay_protocol.h): a program that runs inside a terminal
 * emulator is started there by the relay, which connects to a socket of ours and reports on
 * it. The listener makes that socket where only we can reach it, and takes one connection, of
 * our own user; the channel is the connection, on which the program's process handle waits.
 */
#ifndef KELP_POSIX_PROCESSES_RELAY_CHANNEL_H
#define KELP_POSIX_PROCESSES_RELAY_CHANNEL_H

#include "processes/processes.h"

#include <string>

namespace kelp::posix
{

/* The connection with the relay of one program, owned by the program's process_object. */
struct relay_channel
{
    int fd = -1;
    pid_t program = -1;    /* as the relay reported it once it ran the program */
    bool released = false; /* the relay was told to run the program */
    bool ended = false;
    DWORD exit_code = STILL_ACTIVE; /* exit status, or 128 + signal */

    relay_channel(int connection, pid_t program_pid) : fd(connection), program(program_pid) {}
    relay_channel(const relay_channel &) = delete;
    relay_channel &operator=(const relay_channel &) = delete;
    ~relay_channel();

    /* Has the relay run the program, once, and reads whether it could: 0, or the error of its
     * exec (the program has then ended, with 127). Until then nothing runs. */
    DWORD release();
    /* Reads the relay's reports for up to `milliseconds` (INFINITE: until the program ends);
     * true once it has ended. A relay that goes without a report took the program with it
     * (the program dies with its relay): that is an end by SIGKILL. */
    bool wait(DWORD milliseconds);
    /* Has the relay pass the signal on to the program: false when the relay is gone. */
    bool pass_signal(int signal);
    /* From now on the end of the connection ends the program: false when the relay is gone. */
    bool kill_on_close();

  private:
    bool send_message(int32_t kind, int32_t value);
};

/* A socket for one relay to connect to, in a folder of ours (0700, a random name, made anew)
 * in the user's runtime directory; removed with the listener, and once a relay has connected. */
class relay_listener
{
  public:
    relay_listener() = default;
    relay_listener(const relay_listener &) = delete;
    relay_listener &operator=(const relay_listener &) = delete;
    ~relay_listener() { close(); }

    /* Listens in `runtime_dir` ($XDG_RUNTIME_DIR): 0, or ERROR_PATH_NOT_FOUND when there is
     * none or it is not the user's alone (as the XDG Base Directory spec wants it), or the
     * error of making the socket. */
    DWORD listen(const char *runtime_dir);
    bool listening() const { return socket_ >= 0; }
    /* The socket's path, for the relay's command line. */
    const std::string &path() const { return path_; }

    /*
     * Waits up to `milliseconds` for the relay started within `emulator` to connect, refusing
     * connections of other users; no other connection is taken after it. The relay's channel
     * (its program runs once released), or null when no relay came: none connected in time,
     * or the emulator failed first.
     */
    relay_channel *accept(const process_object &emulator, int milliseconds);

    void close();

  private:
    int socket_ = -1;
    std::string folder_, path_;
};

} // namespace kelp::posix

#endif
