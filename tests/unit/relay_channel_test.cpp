/*
 * start's end of the terminal relay, with the test in the relay's place: the listener takes
 * one connection, of our own user, in a private folder of the runtime directory that it
 * leaves empty; the channel reads the relay's reports into the program's end and sends the
 * signals and kill on close that the process handle passes on.
 */
#include "processes/relay_channel.h"
#include "processes/relay_protocol.h"
#include "run.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

using namespace kelp::posix;
using kelp::test::temp_dir;

namespace
{

/* A connection to the listener as a relay makes it: the socket, or -1 with errno. */
int connect_as_relay(const std::string &path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, (sockaddr *)&address, sizeof(address)) == 0)
        return fd;
    int error = errno;
    if (fd >= 0)
        close(fd);
    errno = error;
    return -1;
}

void say(int fd, int32_t kind, int32_t value)
{
    relay_message message = {kind, value};
    ASSERT_EQ(send(fd, &message, sizeof(message), MSG_NOSIGNAL), (ssize_t)sizeof(message));
}

/* The emulator that accept watches: a sleeper of ours, ended with the test. */
struct emulator
{
    process_object *process = nullptr;
    emulator()
    {
        spawn_request request;
        request.path = "/bin/sleep";
        request.argv = {"/bin/sleep", "30"};
        EXPECT_EQ(spawn_process(request, &process), 0u);
    }
    ~emulator()
    {
        kill(process->pid, SIGKILL);
        waitpid(process->pid, nullptr, 0);
        process->reaped = true;
        delete process;
    }
};

struct runtime_dir
{
    temp_dir dir;
    std::string path = dir.mkdir("run");
    runtime_dir() { chmod(path.c_str(), 0700); }
    size_t entries() const { return kelp::test::list_dir(path).size(); }
};

/* A listener in a private runtime directory, and an emulator for its accept to watch. */
struct listening
{
    runtime_dir run;
    emulator term;
    relay_listener listener;
    listening() { EXPECT_EQ(listener.listen(run.path.c_str()), 0u); }
    std::unique_ptr<relay_channel> accept()
    {
        return std::unique_ptr<relay_channel>(listener.accept(*term.process, 5000));
    }
};

/* The next message from start, as the relay receives it. */
relay_message heard(int relay)
{
    relay_message message = {};
    EXPECT_EQ(recv(relay, &message, sizeof(message), 0), (ssize_t)sizeof(message));
    return message;
}

TEST(RelayChannel, TheListenerTakesOneConnectionAndLeavesNothingBehind)
{
    listening l;
    std::string path = l.listener.path();
    struct stat st;
    ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is ours alone";
    EXPECT_EQ(path.compare(0, l.run.path.size() + 12, l.run.path + "/kelp-relay-"), 0) << path;

    int relay = connect_as_relay(path);
    ASSERT_GE(relay, 0) << strerror(errno);
    std::unique_ptr<relay_channel> channel = l.accept();
    ASSERT_NE(channel, nullptr);
    EXPECT_FALSE(l.listener.listening());
    EXPECT_EQ(l.run.entries(), 0u) << "socket and folder are gone once the relay is there";
    EXPECT_EQ(connect_as_relay(path), -1) << "a second connection";

    /* Another listener, never reached, is gone with its object. */
    {
        relay_listener unused;
        ASSERT_EQ(unused.listen(l.run.path.c_str()), 0u);
        EXPECT_EQ(l.run.entries(), 1u);
    }
    EXPECT_EQ(l.run.entries(), 0u);
    close(relay);
}

TEST(RelayChannel, AConnectionOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    listening l;
    /* Opened up, as nothing of ours ever is, so that the other user reaches the socket and
     * only the credentials stand in the way. */
    std::string path = l.listener.path();
    chmod(l.run.dir.path().c_str(), 0711);
    chmod(l.run.path.c_str(), 0711);
    chmod(path.substr(0, path.rfind('/')).c_str(), 0711);
    chmod(path.c_str(), 0777);

    int connected[2];
    ASSERT_EQ(pipe(connected), 0);
    pid_t other = fork();
    if (other == 0)
    {
        close(connected[0]);
        if (setgid(65534) || setuid(65534))
            _exit(2);
        int fd = connect_as_relay(path);
        if (fd < 0)
            _exit(3);
        relay_message message = {relay_started, 1};
        send(fd, &message, sizeof(message), MSG_NOSIGNAL);
        char byte = 1;
        if (write(connected[1], &byte, 1) != 1)
            _exit(4);
        /* Refused: the connection is closed without a word to us (reset, as our report was
         * left unread). */
        ssize_t got = recv(fd, &message, sizeof(message), 0);
        _exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 5);
    }
    close(connected[1]);
    char byte;
    ASSERT_EQ(read(connected[0], &byte, 1), 1) << "the other user could not connect";
    close(connected[0]);

    int relay = connect_as_relay(path);
    ASSERT_GE(relay, 0);
    say(relay, relay_started, 4321);
    std::unique_ptr<relay_channel> channel = l.accept();
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->release(), 0u);
    EXPECT_EQ(channel->program, 4321) << "ours, not the other user's";
    int status = -1;
    waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(relay);
}

/* What start makes of what the relay says once released, or of its silence. */
TEST(RelayChannel, TheRelaysReports)
{
    struct report_case
    {
        const char *what;
        std::vector<relay_message> messages; /* then the relay closes its end */
        DWORD released;                      /* release's result */
        DWORD exit_code;
    };
    const report_case cases[] = {
        {"an exit status", {{relay_started, 10}, {relay_ended, 5 << 8}}, 0, 5},
        {"a signal", {{relay_started, 10}, {relay_ended, SIGTERM}}, 0, 143},
        {"gone without a report", {{relay_started, 10}}, 0, 128 + SIGKILL},
        {"an exec that failed", {{relay_failed, ENOENT}}, ERROR_FILE_NOT_FOUND, 127},
        {"an exec refused", {{relay_failed, EACCES}}, ERROR_ACCESS_DENIED, 127},
        {"no report at all", {}, 0, 128 + SIGKILL},
        {"nonsense first", {{77, 1}}, 0, 128 + SIGKILL},
    };
    for (const report_case &c : cases)
    {
        listening l;
        int relay = connect_as_relay(l.listener.path());
        ASSERT_GE(relay, 0);
        for (const relay_message &m : c.messages)
            say(relay, m.kind, m.value);
        std::unique_ptr<relay_channel> channel = l.accept();
        ASSERT_NE(channel, nullptr) << c.what;
        close(relay);
        EXPECT_EQ(channel->release(), c.released) << c.what;
        EXPECT_EQ(channel->release(), 0u) << c.what << ": once";
        EXPECT_TRUE(channel->wait(5000)) << c.what;
        EXPECT_EQ(channel->exit_code, c.exit_code) << c.what;
    }
}

/* An emulator that executes its command in its own place ends with the relay: a relay that
 * connected before that end counts, and without one the handle stays the emulator's. */
TEST(RelayChannel, AnEmulatorThatEndedAfterItsRelayCameCounts)
{
    for (bool relay_came : {true, false})
    {
        runtime_dir run;
        relay_listener listener;
        ASSERT_EQ(listener.listen(run.path.c_str()), 0u);
        int relay = relay_came ? connect_as_relay(listener.path()) : -1;
        spawn_request request;
        request.path = "/bin/false";
        request.argv = {"/bin/false"};
        process_object *emulator = nullptr;
        ASSERT_EQ(spawn_process(request, &emulator), 0u);
        siginfo_t info = {};
        waitid(P_PID, (id_t)emulator->pid, &info, WEXITED | WNOWAIT);
        std::unique_ptr<relay_channel> channel(listener.accept(*emulator, 5000));
        EXPECT_EQ(channel != nullptr, relay_came);
        delete emulator;
        EXPECT_EQ(run.entries(), 0u);
        if (relay >= 0)
            close(relay);
    }
}

/* Nothing runs before the release, which kill on close precedes; signals reach the relay; a
 * wait with a timeout ends with it. */
TEST(RelayChannel, StartsMessagesReachTheRelay)
{
    listening l;
    int relay = connect_as_relay(l.listener.path());
    ASSERT_GE(relay, 0);
    std::unique_ptr<relay_channel> channel = l.accept();
    ASSERT_NE(channel, nullptr);
    EXPECT_TRUE(channel->kill_on_close());
    say(relay, relay_started, 10);
    EXPECT_EQ(channel->release(), 0u);
    EXPECT_EQ(channel->program, 10);
    EXPECT_EQ(heard(relay).kind, relay_kill_on_close);
    EXPECT_EQ(heard(relay).kind, relay_run);

    EXPECT_FALSE(channel->wait(50)) << "the program still runs";
    EXPECT_TRUE(channel->pass_signal(SIGHUP));
    relay_message signal = heard(relay);
    EXPECT_EQ(signal.kind, relay_signal);
    EXPECT_EQ(signal.value, SIGHUP);

    say(relay, relay_ended, 0);
    EXPECT_TRUE(channel->wait(5000));
    EXPECT_EQ(channel->exit_code, 0u);
    EXPECT_FALSE(channel->pass_signal(SIGTERM)) << "nothing to pass a signal to";
    channel.reset();
    relay_message message;
    EXPECT_EQ(recv(relay, &message, sizeof(message), 0), 0) << "closed with the channel";
    close(relay);
}

/* A runtime directory that is missing or not the user's alone is not used. */
TEST(RelayChannel, OnlyAPrivateRuntimeDirectoryIsUsed)
{
    runtime_dir run;
    std::string open = run.dir.mkdir("open"), file = run.dir.file("file");
    chmod(open.c_str(), 0755);
    std::string linked = run.dir.symlink(run.path, "linked");
    std::string deep = run.dir.mkdir(std::string(90, 'd'));
    chmod(deep.c_str(), 0700);
    struct
    {
        const char *what;
        const char *dir;
        DWORD error;
    } cases[] = {
        {"none", nullptr, ERROR_PATH_NOT_FOUND},
        {"relative", "run", ERROR_PATH_NOT_FOUND},
        {"missing", "/nonexistent/run", ERROR_PATH_NOT_FOUND},
        {"a file", file.c_str(), ERROR_PATH_NOT_FOUND},
        {"open to others", open.c_str(), ERROR_PATH_NOT_FOUND},
        {"a symbolic link", linked.c_str(), ERROR_PATH_NOT_FOUND},
        {"too long for a socket", deep.c_str(), ERROR_FILENAME_EXCED_RANGE},
        {"private", run.path.c_str(), ERROR_SUCCESS},
    };
    for (const auto &c : cases)
    {
        relay_listener listener;
        EXPECT_EQ(listener.listen(c.dir), c.error) << c.what;
        EXPECT_EQ(listener.listening(), c.error == ERROR_SUCCESS) << c.what;
    }
    EXPECT_EQ(run.entries(), 0u);
}

} // namespace
