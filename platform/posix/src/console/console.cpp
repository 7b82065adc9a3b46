/*
 * The console and the standard streams: GetStdHandle, WriteConsoleW, WriteFile.
 *
 * The standard handles are permanent objects over descriptors 0, 1 and 2. A console is a
 * terminal: WriteConsoleW writes to a terminal only, in its character set (GetOEMCP), and
 * fails on anything else so that a caller falls back to WriteFile with bytes of its own
 * choosing, as it must on Windows for a redirected stream. A reader that has gone away makes
 * a write fail with ERROR_NO_DATA instead of killing the process with SIGPIPE.
 */
#include "console/console.h"

#include <kelp/debug.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(console);

namespace kelp::posix
{

namespace
{

stream_object *standard_stream(int fd)
{
    static stream_object *const streams = []
    {
        static stream_object s[3];
        for (int i = 0; i < 3; i++)
        {
            s[i].fd = i;
            s[i].permanent = true;
        }
        return s;
    }();
    return &streams[fd];
}

stream_object *stream_of(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return dynamic_cast<stream_object *>(static_cast<object *>(handle));
}

/*
 * write_all with SIGPIPE held blocked for the write; one that the write itself raised is taken
 * off the pending set again, so that neither the process nor a later unblocking sees it.
 */
DWORD write_stream(int fd, const char *data, size_t size, size_t &written)
{
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    DWORD error = write_all(fd, data, size, &written);
    if (error == ERROR_BROKEN_PIPE && !was_pending)
    {
        const timespec no_wait = {0, 0};
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    /* A pipe whose reader has closed it is "being closed" to Windows. */
    return error == ERROR_BROKEN_PIPE ? ERROR_NO_DATA : error;
}

} // namespace

} // namespace kelp::posix

using namespace kelp::posix;

HANDLE WINAPI GetStdHandle(DWORD which)
{
    int fd;
    switch (which)
    {
    case STD_INPUT_HANDLE:
        fd = 0;
        break;
    case STD_OUTPUT_HANDLE:
        fd = 1;
        break;
    case STD_ERROR_HANDLE:
        fd = 2;
        break;
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    /* A stream that is not open is no handle at all, as a process without one sees it. */
    if (fcntl(fd, F_GETFD) < 0)
        return nullptr;
    return static_cast<object *>(standard_stream(fd));
}

namespace kelp::posix::unguarded
{

BOOL WriteConsoleW(HANDLE console, const void *buffer, DWORD chars, LPDWORD written, LPVOID)
{
    stream_object *stream = stream_of(console);
    if (written)
        *written = 0;
    if (!stream || !isatty(stream->fd))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!buffer && chars)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TRACE("fd %d text %s\n", stream->fd, kelp_dbgstr_wn((const WCHAR *)buffer, (int)chars));
    if (!chars)
        return TRUE;
    UINT code_page = GetOEMCP();
    int len = WideCharToMultiByte(code_page, 0, (const WCHAR *)buffer, (int)chars, nullptr, 0,
                                  nullptr, nullptr);
    if (len <= 0)
        return FALSE;
    std::string bytes((size_t)len, '\0');
    WideCharToMultiByte(code_page, 0, (const WCHAR *)buffer, (int)chars, bytes.data(), len, nullptr,
                        nullptr);
    size_t done;
    if (DWORD error = write_stream(stream->fd, bytes.data(), bytes.size(), done))
    {
        SetLastError(error);
        return FALSE;
    }
    if (written)
        *written = chars;
    return TRUE;
}

} // namespace kelp::posix::unguarded

BOOL WINAPI WriteConsoleW(HANDLE console, const void *buffer, DWORD chars, LPDWORD written, LPVOID)
{
    return kelp::posix::guarded<BOOL>(
        FALSE,
        [&] { return kelp::posix::unguarded::WriteConsoleW(console, buffer, chars, written, {}); });
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED)
{
    stream_object *stream = stream_of(file);
    if (written)
        *written = 0;
    if (!stream)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!buffer && bytes)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TRACE("fd %d %u bytes\n", stream->fd, bytes);
    size_t done;
    DWORD error = write_stream(stream->fd, (const char *)buffer, bytes, done);
    if (written)
        *written = (DWORD)done;
    if (error)
    {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
