/*
 * Bounded reads of configuration files. O_NONBLOCK keeps open() from waiting on a FIFO; the
 * descriptor is checked to be a regular file before anything is read. Files are opened with
 * openat and read with pread, as the executable test before every shell execution does: each
 * C library entry that a process calls for the first time costs a symbol lookup, and these two
 * are bound by then.
 */
#include "text_file.h"
#include "core/core.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::posix::xdg
{

DWORD read_regular_file(const std::string &path, std::string &content, size_t limit)
{
    descriptor file(openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    int fd = file.fd;
    if (fd < 0)
    {
        throw_if_short(errno); /* a file that the kernel could not open is not a missing one */
        return error_from_errno(errno);
    }
    struct stat st;
    if (stat_descriptor(fd, &st) != 0)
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
        ssize_t got = pread(fd, text.data() + done, text.size() - done, (off_t)done);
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

mapped_text::mapped_text(mapped_text &&other) noexcept : data_(other.data_), size_(other.size_)
{
    other.data_ = nullptr;
    other.size_ = 0;
}

mapped_text &mapped_text::operator=(mapped_text &&other) noexcept
{
    if (this != &other)
    {
        this->~mapped_text();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

mapped_text::~mapped_text()
{
    if (data_)
        munmap(const_cast<char *>(data_), size_);
}

DWORD mapped_text::map(int fd, size_t size)
{
    void *map = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    if (map == MAP_FAILED)
    {
        throw_if_short(errno);
        return error_from_errno(errno);
    }
    *this = mapped_text();
    data_ = static_cast<const char *>(map);
    size_ = size;
    return 0;
}

DWORD map_regular_file(const std::string &path, mapped_text &out, size_t limit)
{
    descriptor file(openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd < 0)
    {
        throw_if_short(errno);
        return error_from_errno(errno);
    }
    struct stat st;
    if (stat_descriptor(file.fd, &st) != 0)
        return error_from_errno(errno);
    if (!S_ISREG(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    if ((size_t)st.st_size > limit)
        return ERROR_INVALID_DATA;
    return out.map(file.fd, (size_t)st.st_size);
}

bool read_text_file(const std::string &path, std::string &content, size_t limit)
{
    content.clear();
    return read_regular_file(path, content, limit) == 0;
}

} // namespace kelp::posix::xdg
