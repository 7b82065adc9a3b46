/*
 * The runtime core of the POSIX layer: what every other service area stands on, and what
 * the diagnostics themselves call while they write a record (the heap, the last error, thread
 * and process ids, module lookups). Nothing here logs; the build keeps the diagnostics header
 * out of this folder's reach, since a record written from inside a record's own services
 * would recurse. Besides those services it holds the layer's error convention, the guard that
 * turns a shortage into ERROR_NOT_ENOUGH_MEMORY, the lossless conversion between UTF-16 and
 * Unix byte strings, small owners of descriptors and directory streams, and the base of the
 * kernel objects behind HANDLEs.
 */
#ifndef KELP_POSIX_CORE_CORE_H
#define KELP_POSIX_CORE_CORE_H

#include <windows.h>

#include <new>
#include <string>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::posix
{

/* ---- Errors (error.cpp) -------------------------------------------------------------------- */

/*
 * The one error convention inside the layer: a function that can fail returns a DWORD, 0
 * (ERROR_SUCCESS) or the Win32 error code that a caller of the service would see, and gives
 * its results through out-parameters, which it leaves alone on failure. It never touches the
 * thread's last error. Only the exported Win32 functions set it, at their edge, just before
 * they return their failure value, so no cleanup or nested call can overwrite it. Running
 * short of memory is the one exception: it throws std::bad_alloc up to `guarded` below. A
 * lookup that may simply find nothing (an empty string, a null pointer) is not a failure.
 */

/* The Win32 error a Windows caller would see for a failing system call's errno. */
DWORD error_from_errno(int err);

/* ---- Shortages ------------------------------------------------------------------------------ */

/*
 * A Win32 service never throws. The services are written with the standard containers, so
 * each exported function runs its work (kept in namespace unguarded under the service's own
 * name, which its trace records show) through guarded: a std::bad_alloc from the work ends
 * the service with ERROR_NOT_ENOUGH_MEMORY as the last error and the failure value of its
 * contract. The work must leave nothing half-made behind when it throws.
 */
template <typename Result, typename Work> Result guarded(Result failure, Work &&work) noexcept
{
    try
    {
        return work();
    }
    catch (const std::bad_alloc &)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return failure;
    }
}

/* A C library call that failed with ENOMEM (opendir, iconv_open, newlocale) ran short as an
 * allocation does: the shortage goes up to the guard rather than reading as a missing file
 * or an empty folder. */
inline void throw_if_short(int err)
{
    if (err == ENOMEM)
        throw std::bad_alloc();
}

/* An open descriptor (or -1) that closes however its scope is left. */
struct descriptor
{
    int fd;
    explicit descriptor(int fd) : fd(fd) {}
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    ~descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

/* fstat, with an empty name of our own: the C library's fstat hands the kernel one from its
 * own read-only data, on a page that a run otherwise never touches (a fault, for one byte). */
inline int stat_descriptor(int fd, struct stat *st)
{
    return fstatat(fd, "", st, AT_EMPTY_PATH);
}

/* Closes the directory stream a std::unique_ptr holds. */
struct dir_closer
{
    void operator()(DIR *d) const { closedir(d); }
};

/* ---- Text (utf.cpp) ------------------------------------------------------------------------ */

/*
 * Unix strings are bytes, normally UTF-8. The conversion is lossless: a byte that is not part
 * of valid UTF-8 becomes the lone surrogate U+DC80 + byte, and to_unix turns such a surrogate
 * back into the byte. Other lone surrogates are written as their 3-byte generalised UTF-8 form.
 */
std::u16string from_unix(const char *s, size_t len);
std::u16string from_unix(const std::string &s);
/* The same into the caller's buffer, which must have room for the result (out == nullptr
 * only counts): the number of UTF-16 units, without a NUL. */
size_t from_unix(const char *s, size_t len, WCHAR *out);
/* len == (size_t)-1: up to the NUL. */
std::string to_unix(const WCHAR *s, size_t len = (size_t)-1);
std::string to_unix(const std::u16string &s);

/* ---- Writing (write.cpp) ------------------------------------------------------------------- */

/* Writes all of data to fd, again after a signal or a short write: 0 or the error, with the
 * bytes written in *written (when given) either way. */
DWORD write_all(int fd, const void *data, size_t size, size_t *written = nullptr);

/* ---- Kernel objects behind HANDLEs ---------------------------------------------------------- */

/* The base of every object a HANDLE points at; CloseHandle (processes/handle.cpp) deletes it. */
struct object
{
    virtual ~object() = default;
    /* Static objects (the standard streams) are never deleted by CloseHandle. */
    bool permanent = false;
};

/* ---- Memory probes (memory.cpp) ------------------------------------------------------------ */

/*
 * Copies len bytes at addr into buffer when every one of them can be read, without ever
 * faulting: false for an unreadable address. read_memory uses process_vm_readv on our own
 * process and falls back to read_memory_through_pipe where a seccomp filter refuses that.
 */
bool read_memory(const void *addr, void *buffer, size_t len);
bool read_memory_through_pipe(const void *addr, void *buffer, size_t len);

/* ---- The end of the process (exit.cpp) ------------------------------------------------------ */

/*
 * Run by ExitProcess before the process ends, when set, in this order: before_exit, what the
 * processes must finish first (the jobs, whose watchers must have left our process group and
 * session, and dropped their copies of our descriptors, before we are gone; the children held
 * until their use, which must not wait for anything else); then save_at_exit, what the files
 * kept back to write once per run. Each set once, before the first thing it must finish exists.
 */
extern void (*before_exit)();
extern void (*save_at_exit)();
/* Runs them: what every ExitProcess does first. */
void run_before_exit();

/* ---- Modules (module.cpp) ----------------------------------------------------------------- */

/* The handle of the program's own module: what GetModuleHandleW(NULL) returns. */
HMODULE program_module();

} // namespace kelp::posix

#endif
