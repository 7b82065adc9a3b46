/*
 * Files by name: their attributes, and handles that name them.
 *
 * A file handle holds an O_PATH descriptor. The program opens files only to learn their
 * final names, and such a descriptor neither reads the file nor has the side effects of
 * opening a device or a FIFO (which could block). Its final name is the name it was opened
 * by with symbolic links resolved, or, where that no longer leads to it (the file was moved
 * or deleted since), what /proc/self/fd says; it is given out only when it still names the
 * same file and a DOS name can say it without loss.
 */
#include "files/files.h"

#include <memory>
#include <kelp/debug.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(file);

namespace
{

struct file_object : kelp::posix::object
{
    int fd = -1;
    std::string opened_as; /* the Unix name it was opened by */
    dev_t dev = 0;         /* and the file the descriptor holds */
    ino_t ino = 0;
    ~file_object() override
    {
        if (fd >= 0)
            close(fd);
    }
};

file_object *as_file(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return dynamic_cast<file_object *>(static_cast<kelp::posix::object *>(handle));
}

/* The name in the last component of a Unix path ("" for the root). */
const char *last_component(const std::string &path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return "";
    size_t slash = path.rfind('/', end);
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

/* Whether the file at `path` is the one the handle holds. */
bool names_file(const std::string &path, const file_object &file)
{
    struct stat st;
    return path[0] == '/' && stat(path.c_str(), &st) == 0 && st.st_dev == file.dev &&
           st.st_ino == file.ino;
}

/*
 * The Unix path of the file a handle holds, when that path still names it. Resolving the
 * links of the name it was opened by costs a readlink per component; the descriptor's link in
 * /proc, which also follows a file moved since, costs several times that on the first use of
 * /proc in a process.
 */
DWORD descriptor_path(const file_object &file, std::string &path)
{
    if (char *resolved = realpath(file.opened_as.c_str(), nullptr))
    {
        std::string by_name(resolved);
        free(resolved);
        if (names_file(by_name, file))
        {
            path = std::move(by_name);
            return ERROR_SUCCESS;
        }
    }
    std::string link = "/proc/self/fd/" + std::to_string(file.fd);
    std::string target(256, '\0');
    for (;;)
    {
        ssize_t len = readlink(link.c_str(), &target[0], target.size());
        if (len < 0)
            return kelp::posix::error_from_errno(errno);
        if ((size_t)len < target.size())
        {
            target.resize(len);
            break;
        }
        target.resize(target.size() * 2);
    }
    /* A deleted file reads as "name (deleted)", a file outside our root as a name that is
     * not absolute: either could name another file, so the name must lead to this one. */
    if (!names_file(target, file))
        return ERROR_PATH_NOT_FOUND;
    path = std::move(target);
    return ERROR_SUCCESS;
}

} // namespace

namespace kelp::posix
{

DWORD attributes_from_stat(const struct stat &st, const char *name)
{
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (name[0] == '.')
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes;
}

} // namespace kelp::posix

namespace kelp::posix::unguarded
{

DWORD GetFileAttributesW(LPCWSTR name)
{
    std::string path;
    struct stat st;
    DWORD ret = INVALID_FILE_ATTRIBUTES;
    DWORD error = kelp::posix::locate_file(name, path, st);
    if (!error)
        ret = kelp::posix::attributes_from_stat(st, last_component(path));
    TRACE("name %s -> 0x%x error %u\n", debugstr_w(name), ret, error);
    if (error)
        SetLastError(error);
    return ret;
}

} // namespace kelp::posix::unguarded

DWORD WINAPI GetFileAttributesW(LPCWSTR name)
{
    return kelp::posix::guarded<DWORD>(
        INVALID_FILE_ATTRIBUTES, [&] { return kelp::posix::unguarded::GetFileAttributesW(name); });
}

namespace kelp::posix::unguarded
{

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                   DWORD creation, DWORD flags, HANDLE template_file)
{
    (void)sa;
    (void)template_file;
    HANDLE ret = INVALID_HANDLE_VALUE;
    std::string path;
    struct stat st;
    DWORD error;

    /* The handles name files; reading, writing and creating are not what they are for. */
    if (creation != OPEN_EXISTING || (access & ~GENERIC_READ))
        error = ERROR_NOT_SUPPORTED;
    else if (!(error = kelp::posix::locate_file(name, path, st)))
    {
        /* The object first, so that a shortage cannot leave the descriptor open; it closes
         * the descriptor whenever it is not handed out. The type that counts is that of what
         * was opened, not of what was looked up. */
        auto file = std::make_unique<file_object>();
        file->fd = open(path.c_str(), O_PATH | O_CLOEXEC);
        if (file->fd < 0 || kelp::posix::stat_descriptor(file->fd, &st) != 0)
            error = kelp::posix::error_from_errno(errno);
        else if (S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS))
            error = ERROR_ACCESS_DENIED; /* as on Windows, only for backup semantics */
        else
        {
            file->dev = st.st_dev;
            file->ino = st.st_ino;
            file->opened_as = std::move(path);
            ret = static_cast<kelp::posix::object *>(file.release());
        }
    }
    TRACE("name %s access 0x%x share 0x%x creation %u flags 0x%x -> %p error %u\n",
          debugstr_w(name), access, share, creation, flags, ret, error);
    if (error)
        SetLastError(error);
    return ret;
}

} // namespace kelp::posix::unguarded

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                          DWORD creation, DWORD flags, HANDLE template_file)
{
    return kelp::posix::guarded<HANDLE>(INVALID_HANDLE_VALUE,
                                        [&]
                                        {
                                            return kelp::posix::unguarded::CreateFileW(
                                                name, access, share, sa, creation, flags,
                                                template_file);
                                        });
}

namespace kelp::posix::unguarded
{

DWORD GetFinalPathNameByHandleW(HANDLE handle, LPWSTR buffer, DWORD size, DWORD flags)
{
    const DWORD volume = flags & (VOLUME_NAME_GUID | VOLUME_NAME_NT | VOLUME_NAME_NONE);
    file_object *file = as_file(handle);
    std::u16string name;
    std::string path;
    DWORD ret = 0, error;

    if (!file)
        error = ERROR_INVALID_HANDLE;
    else if ((flags & ~(FILE_NAME_OPENED | volume)) ||
             (volume != VOLUME_NAME_DOS && volume != VOLUME_NAME_NONE))
        error = ERROR_INVALID_PARAMETER; /* no NT device names or volume GUIDs here */
    else if (!(error = descriptor_path(*file, path)) &&
             !(error = kelp::posix::lossless_dos_path(path, name)))
    {
        name = volume == VOLUME_NAME_DOS ? u"\\\\?\\" + name : name.substr(2);
        if (size > name.size() && buffer)
        {
            wcscpy(buffer, name.c_str());
            ret = (DWORD)name.size();
        }
        else
            ret = (DWORD)name.size() + 1;
    }
    TRACE("handle %p size %u flags 0x%x -> %u %s error %u\n", handle, size, flags, ret,
          debugstr_w(name.c_str()), error);
    if (error)
        SetLastError(error);
    return ret;
}

} // namespace kelp::posix::unguarded

DWORD WINAPI GetFinalPathNameByHandleW(HANDLE handle, LPWSTR buffer, DWORD size, DWORD flags)
{
    return kelp::posix::guarded<DWORD>(
        0, [&]
        { return kelp::posix::unguarded::GetFinalPathNameByHandleW(handle, buffer, size, flags); });
}
