/*
 * Bounded reads of configuration files. O_NONBLOCK keeps open() from waiting on a FIFO; the
 * descriptor is checked to be a regular file before anything is read.
 */
#include "text_file.h"
#include "core/core.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::posix::xdg
{

DWORD read_regular_file(const std::string &path, std::string &content, size_t limit)
{
    descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    int fd = file.fd;
    if (fd < 0)
    {
        throw_if_short(errno); /* a file that the kernel could not open is not a missing one */
        return error_from_errno(errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return error_from_errno(errno);
    if (!S_ISREG(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    if ((size_t)st.st_size > limit)
        return ERROR_INVALID_DATA;
    std::string text((size_t)st.st_size, '\0');
    size_t done = 0;
    /* The file may shrink (or grow) while we read: take what is there, up to the size. */
    while (done < text.size())
    {
        ssize_t got = read(fd, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return error_from_errno(errno);
        if (got == 0)
            break;
        done += (size_t)got;
    }
    text.resize(done);
    content.swap(text);
    return 0;
}

bool read_text_file(const std::string &path, std::string &content, size_t limit)
{
    content.clear();
    return read_regular_file(path, content, limit) == 0;
}

} // namespace kelp::posix::xdg
