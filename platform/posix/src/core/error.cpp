/*
 * The thread's last-error value and the one table that maps errno to Win32 error codes.
 */
#include "core/core.h"

#include <errno.h>

namespace
{
// Each thread has its own value, zero until first set, so a failure on one thread cannot disturb
// what another reads. SetConsoleCtrlHandler, for one, passes errno through error_from_errno and
// stores the result here with SetLastError.
thread_local DWORD last_error;
}

DWORD WINAPI GetLastError(void)
{
    return last_error;
}

void WINAPI SetLastError(DWORD error)
{
    last_error = error;
}

namespace kelp::posix
{

// A pure lookup that leaves the last error alone. Several errnos share a code, so the result
// cannot be mapped back.
DWORD error_from_errno(int err)
{
    switch (err)
    {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case E2BIG:
        return ERROR_BAD_ENVIRONMENT;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ENOSYS:
        return ERROR_CALL_NOT_IMPLEMENTED;
    // fork reports a process limit this way, so it reads as a shortage, like ENOMEM.
    case EAGAIN:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
        return ERROR_GEN_FAILURE;
    // A child or process that is gone reads like a bad descriptor (EBADF).
    case ECHILD:
    case ESRCH:
        return ERROR_INVALID_HANDLE;
    case EFAULT:
        return ERROR_INVALID_ADDRESS;
    // An unlisted errno, such as EINTR, still gives a nonzero code, so no failure reads as
    // ERROR_SUCCESS.
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace kelp::posix
