/*
 * The current directory: the Unix working directory seen through drive Z:.
 */
#include "files/files.h"

#include <kelp/debug.h>

#include <errno.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(file);

namespace kelp::posix
{

DWORD dos_current_directory(std::u16string &dir)
{
    std::string cwd(256, '\0');
    while (!getcwd(&cwd[0], cwd.size()))
    {
        if (errno != ERANGE)
            return error_from_errno(errno);
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(cwd.find('\0'));
    /* Mapped lossily, a working directory /tmp/a\b would make every relative name point
     * below /tmp/a/b. */
    return lossless_dos_path(cwd, dir);
}

} // namespace kelp::posix

namespace kelp::posix::unguarded
{

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer)
{
    std::u16string dir;
    DWORD ret = 0;
    if (DWORD error = kelp::posix::dos_current_directory(dir))
        SetLastError(error);
    else
    {
        if (size > dir.size() && buffer)
        {
            wcscpy(buffer, dir.c_str());
            ret = (DWORD)dir.size();
        }
        else
            ret = (DWORD)dir.size() + 1;
    }
    TRACE("size %u -> %u %s\n", size, ret, debugstr_w(dir.c_str()));
    return ret;
}

} // namespace kelp::posix::unguarded

DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer)
{
    return kelp::posix::guarded<DWORD>(
        0, [&] { return kelp::posix::unguarded::GetCurrentDirectoryW(size, buffer); });
}
