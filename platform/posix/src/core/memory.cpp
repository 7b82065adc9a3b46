/*
 * Probing memory without touching it: IsBadStringPtrW.
 *
 * The bytes are copied by the kernel, which reports an unreadable address as an error instead
 * of a fault: process_vm_readv on our own process, or, where a seccomp filter refuses that
 * call (container runtimes often do), a write of the bytes into a pipe. Copies never cross a
 * 4096-byte boundary, so each lies within one page and is readable whole or not at all.
 *
 * The diagnostics call IsBadStringPtrW for every debug string, so nothing here may log.
 */
#include "core/core.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kelp::posix
{

/* Every page size is a multiple of this. */
constexpr size_t probe_chunk = 4096;

namespace
{

std::atomic<bool> vm_readv_refused{false};

} // namespace

bool read_memory_through_pipe(const void *addr, void *buffer, size_t len)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    bool ok = true;
    for (size_t done = 0; ok && done < len;)
    {
        /* A pipe holds at least one chunk, so neither call can block. */
        size_t part = len - done < probe_chunk ? len - done : probe_chunk;
        ok = write(fds[1], static_cast<const char *>(addr) + done, part) == (ssize_t)part &&
             read(fds[0], static_cast<char *>(buffer) + done, part) == (ssize_t)part;
        done += part;
    }
    close(fds[0]);
    close(fds[1]);
    return ok;
}

bool read_memory(const void *addr, void *buffer, size_t len)
{
    if (!vm_readv_refused.load(std::memory_order_relaxed))
    {
        struct iovec local = {buffer, len};
        struct iovec remote = {const_cast<void *>(addr), len};
        ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got >= 0 || (errno != EPERM && errno != ENOSYS))
            return got == (ssize_t)len;
        vm_readv_refused.store(true, std::memory_order_relaxed);
    }
    return read_memory_through_pipe(addr, buffer, len);
}

} // namespace kelp::posix

/* max counts characters; (UINT_PTR)-1 means up to the NUL, however far that is. */
BOOL WINAPI IsBadStringPtrW(LPCWSTR str, UINT_PTR max)
{
    if (!max)
        return FALSE;
    int saved_errno = errno;
    uintptr_t addr = (uintptr_t)str;
    UINT_PTR left = max;
    unsigned char chunk[kelp::posix::probe_chunk];
    unsigned char unit[2];
    bool have_low_byte = false; /* a code unit may straddle two chunks */
    /* Most strings are short: the first copy is small, and each further one twice as long. */
    size_t piece = 256;
    BOOL bad = TRUE;
    for (;;)
    {
        size_t len = kelp::posix::probe_chunk - (addr & (kelp::posix::probe_chunk - 1));
        if (len > piece)
            len = piece;
        if (left <= SIZE_MAX / 2 && left * 2 - have_low_byte < len)
            len = left * 2 - have_low_byte;
        if (!kelp::posix::read_memory((const void *)addr, chunk, len))
            break;
        size_t i = 0;
        for (; i < len; i++)
        {
            unit[have_low_byte] = chunk[i];
            have_low_byte = !have_low_byte;
            if (have_low_byte)
                continue;
            WCHAR c;
            memcpy(&c, unit, sizeof c);
            if (!c || !--left)
                break;
        }
        if (i < len)
        {
            bad = FALSE;
            break;
        }
        addr += len;
        if (piece < kelp::posix::probe_chunk)
            piece *= 2;
        if (!addr) /* ran past the top of the address space */
            break;
    }
    errno = saved_errno;
    return bad;
}
