/*
 * Executable images: GetBinaryTypeW answers for the programs CreateProcessW can start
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

/* The machines whose images this host executes natively (or in its compat mode). */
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

} // namespace

namespace kelp::posix
{

WORD image_machine(const std::string &unix_path, DWORD *error)
{
    int fd = open(unix_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
    {
        *error = error_from_errno(errno);
        return IMAGE_FILE_MACHINE_UNKNOWN;
    }
    /* e_ident (16 bytes), e_type (2), e_machine (2), in the byte order of EI_DATA. */
    unsigned char header[20];
    struct stat st;
    ssize_t got = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? pread(fd, header, 20, 0) : -1;
    close(fd);
    *error = ERROR_BAD_EXE_FORMAT;
    if (got != 20 || memcmp(header, "\177ELF", 4) != 0 || (header[4] != 1 && header[4] != 2))
        return IMAGE_FILE_MACHINE_UNKNOWN;
    unsigned int elf_machine;
    if (header[5] == 1)
        elf_machine = header[18] | header[19] << 8;
    else if (header[5] == 2)
        elf_machine = header[18] << 8 | header[19];
    else
        return IMAGE_FILE_MACHINE_UNKNOWN;
    for (const auto &m : machines)
        if (m.elf == elf_machine)
            return m.windows;
    return IMAGE_FILE_MACHINE_UNKNOWN;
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
    if (!application || !binary_type)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!kelp::posix::locate_file(application, path, st))
        return FALSE;
    DWORD error = ERROR_SUCCESS;
    WORD machine = kelp::posix::image_machine(path, &error);
    if (!machine || !host_runs(machine))
    {
        SetLastError(machine ? ERROR_BAD_EXE_FORMAT : error);
        return FALSE;
    }
    if (access(path.c_str(), X_OK))
    {
        kelp::posix::set_error_from_errno(errno);
        return FALSE;
    }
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
