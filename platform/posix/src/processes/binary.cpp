/*
 * What kind of file a program is: read_file_format reads the first bytes of a file once and
 * tells an ELF image (and its machine) or a "#!" script from anything else, for every part of
 * the layer that must know. GetBinaryTypeW answers for the programs CreateProcessW can start
 * directly, ELF images of a machine this host runs. Scripts, documents, directories and
 * foreign images fail, so that the caller opens them through shell execution instead.
 */
#include "processes/processes.h"
#include "files/files.h"

#include <kelp/debug.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(process);

namespace
{

/* ELF e_machine values and their Windows names. */
const struct
{
    unsigned int elf;
    WORD windows;
} machines[] = {
    {62, IMAGE_FILE_MACHINE_AMD64},  /* EM_X86_64 */
    {3, IMAGE_FILE_MACHINE_I386},    /* EM_386 */
    {183, IMAGE_FILE_MACHINE_ARM64}, /* EM_AARCH64 */
    {40, IMAGE_FILE_MACHINE_ARMNT},  /* EM_ARM */
};

} // namespace

namespace kelp::posix
{

bool host_runs(WORD machine)
{
#if defined(__x86_64__)
    return machine == IMAGE_FILE_MACHINE_AMD64 || machine == IMAGE_FILE_MACHINE_I386;
#elif defined(__i386__)
    return machine == IMAGE_FILE_MACHINE_I386;
#elif defined(__aarch64__)
    return machine == IMAGE_FILE_MACHINE_ARM64;
#elif defined(__arm__)
    return machine == IMAGE_FILE_MACHINE_ARMNT;
#else
    return false;
#endif
}

DWORD read_file_format(int dir, const char *path, file_format &format, const struct stat *known)
{
    format = file_format();
    /* O_NONBLOCK: a FIFO must not stall the question. */
    int fd = openat(dir, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return error_from_errno(errno);
    /* e_ident (16 bytes), e_type (2), e_machine (2), in the byte order of EI_DATA. */
    unsigned char header[20];
    struct stat st;
    bool regular =
        known ? S_ISREG(known->st_mode) : stat_descriptor(fd, &st) == 0 && S_ISREG(st.st_mode);
    ssize_t got = regular ? pread(fd, header, 20, 0) : -1;
    close(fd);
    format.script = got >= 2 && header[0] == '#' && header[1] == '!';
    format.elf = got >= 4 && memcmp(header, "\177ELF", 4) == 0;
    if (!format.elf || got != 20 || (header[4] != 1 && header[4] != 2))
        return ERROR_SUCCESS;
    unsigned int elf_machine;
    if (header[5] == 1)
        elf_machine = header[18] | header[19] << 8;
    else if (header[5] == 2)
        elf_machine = header[18] << 8 | header[19];
    else
        return ERROR_SUCCESS;
    for (const auto &m : machines)
        if (m.elf == elf_machine)
            format.machine = m.windows;
    return ERROR_SUCCESS;
}

} // namespace kelp::posix

namespace kelp::posix::unguarded
{

BOOL GetBinaryTypeW(LPCWSTR application, LPDWORD binary_type)
{
    if (TRACE_ON(process))
        TRACE("%s\n", debugstr_w(application));
    std::string path;
    struct stat st;
    kelp::posix::file_format format;
    DWORD error;
    if (!application || !binary_type)
        error = ERROR_INVALID_PARAMETER;
    else if (!(error = kelp::posix::locate_file(application, path, st)) &&
             !(error = kelp::posix::read_file_format(AT_FDCWD, path.c_str(), format, &st)))
    {
        if (!kelp::posix::host_runs(format.machine))
            error = ERROR_BAD_EXE_FORMAT;
        else if (access(path.c_str(), X_OK))
            error = kelp::posix::error_from_errno(errno);
    }
    if (error)
    {
        SetLastError(error);
        return FALSE;
    }
    WORD machine = format.machine;
    *binary_type = machine == IMAGE_FILE_MACHINE_I386 || machine == IMAGE_FILE_MACHINE_ARMNT
                       ? SCS_32BIT_BINARY
                       : SCS_64BIT_BINARY;
    TRACE("machine 0x%04x type %u\n", (unsigned int)machine, *binary_type);
    return TRUE;
}

} // namespace kelp::posix::unguarded

BOOL WINAPI GetBinaryTypeW(LPCWSTR application, LPDWORD binary_type)
{
    return kelp::posix::guarded<BOOL>(
        FALSE, [&] { return kelp::posix::unguarded::GetBinaryTypeW(application, binary_type); });
}
