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

bool read_text_file(const std::string &path, std::string &content, size_t limit)
{
    descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    int fd = file.fd;
    if (fd < 0)
    {
        throw_if_short(errno); /* a file that the kernel could not open is not a missing one */
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (size_t)st.st_size <= limit;
    content.clear();
    if (ok)
    {
        content.resize((size_t)st.st_size);
        size_t done = 0;
        /* The file may shrink (or grow) while we read: take what is there, up to the size. */
        while (done < content.size())
        {
            ssize_t got = read(fd, content.data() + done, content.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
            {
                ok = got == 0;
                break;
            }
            done += (size_t)got;
        }
        content.resize(done);
    }
    return ok;
}

} // namespace kelp::posix::xdg
