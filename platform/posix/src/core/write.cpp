/*
 * Writing a whole buffer to a descriptor: the one retry loop that the console, the saved
 * listings and the saved application indexes share. A signal or a short write only means
 * another write; a write that makes no progress fails rather than spinning.
 */
#include "core/core.h"

#include <errno.h>
#include <unistd.h>

namespace kelp::posix
{

DWORD write_all(int fd, const void *data, size_t size, size_t *written)
{
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    DWORD error = ERROR_SUCCESS;
    while (done < size)
    {
        ssize_t put = write(fd, p + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
        {
            error = put < 0 ? error_from_errno(errno) : ERROR_WRITE_FAULT;
            break;
        }
        done += (size_t)put;
    }
    if (written)
        *written = done;
    return error;
}

} // namespace kelp::posix
