/*
 * Process-thread attribute lists. The caller owns the block; the layer keeps a small header
 * and the attributes in it. Only the forced machine type is understood, and its 2-byte value
 * is copied in, so the caller's variable need not outlive the call.
 */
#include "processes/processes.h"

#include <kelp/debug.h>

// Keeps a process-thread attribute list inside a block of the caller's memory, as a fixed header
// followed by an array of entries. A list must be initialized before it is updated or read,
// because every later call first checks the header and refuses a block that fails. Updates store
// the machine type in an entry, and attribute_machine reads it back. Deletion only invalidates the
// header, since the block itself belongs to the caller.
KELP_DEFAULT_DEBUG_CHANNEL(process);

namespace
{

const DWORD list_magic = 0x4c415450; /* "PTAL" */
const DWORD max_attributes = 64;

struct attribute
{
    DWORD_PTR id;
    WORD machine;
};

struct list_header
{
    DWORD magic;
    DWORD capacity;
    DWORD count;
};

/* Header and entries are copied in and out with memcpy: the caller's block may be unaligned. */
size_t list_size(DWORD count)
{
    // Also serves as the byte offset of entry number count. With 64-bit pointers the header takes
    // 12 bytes and an entry 16, so entry 0 starts at 12 and entry 1 at 28.
    return sizeof(list_header) + count * sizeof(attribute);
}

bool read_header(LPPROC_THREAD_ATTRIBUTE_LIST list, list_header &header)
{
    if (!list)
        return false;
    memcpy(&header, list, sizeof(header));
    // The two bounds keep later loops over count within 64 entries, whatever the block holds.
    return header.magic == list_magic && header.count <= header.capacity &&
           header.capacity <= max_attributes;
}

attribute read_attribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD index)
{
    attribute a;
    memcpy(&a, (char *)list + list_size(index), sizeof(a));
    return a;
}

void write_attribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD index, const attribute &a)
{
    memcpy((char *)list + list_size(index), &a, sizeof(a));
}

} // namespace

BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count,
                                              DWORD flags, PSIZE_T size)
{
    TRACE("list %p count %u flags 0x%x size %zu\n", (void *)list, count, flags, size ? *size : 0);
    if (!size || flags || count > max_attributes)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Callers can pass a null list first to learn the size: one attribute needs 28 bytes with
    // 64-bit pointers. That call fails with ERROR_INSUFFICIENT_BUFFER by design.
    size_t needed = list_size(count);
    if (!list || *size < needed)
    {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    list_header header = {list_magic, count, 0};
    memcpy(list, &header, sizeof(header));
    *size = needed;
    return TRUE;
}

BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR id,
                                      PVOID value, SIZE_T size, PVOID previous_value,
                                      PSIZE_T return_size)
{
    TRACE("list %p attribute 0x%lx size %zu\n", (void *)list, (unsigned long)id, size);
    list_header header;
    if (!read_header(list, header) || flags || previous_value || return_size)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (id != PROC_THREAD_ATTRIBUTE_MACHINE_TYPE)
    {
        FIXME("attribute 0x%lx is not supported\n", (unsigned long)id);
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!value || size != sizeof(WORD))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    attribute a = {id, 0};
    memcpy(&a.machine, value, sizeof(a.machine));
    // Setting an attribute again overwrites its entry, so a list of capacity 1 accepts repeated
    // updates. Only a new id takes a slot, and it fails when none is left.
    DWORD index = 0;
    while (index < header.count && read_attribute(list, index).id != id)
        index++;
    if (index == header.count)
    {
        if (header.count == header.capacity)
        {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        header.count++;
        memcpy(list, &header, sizeof(header));
    }
    write_attribute(list, index, a);
    return TRUE;
}

void WINAPI DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list)
{
    list_header header;
    if (read_header(list, header))
    {
        // Without the magic, later updates fail and attribute_machine finds nothing.
        header.magic = 0;
        memcpy(list, &header, sizeof(header));
    }
}

namespace kelp::posix
{

// An unusable list and one without the attribute give the same answer, IMAGE_FILE_MACHINE_UNKNOWN.
WORD attribute_machine(LPPROC_THREAD_ATTRIBUTE_LIST list)
{
    list_header header;
    if (!read_header(list, header))
        return IMAGE_FILE_MACHINE_UNKNOWN;
    for (DWORD i = 0; i < header.count; i++)
    {
        attribute a = read_attribute(list, i);
        if (a.id == PROC_THREAD_ATTRIBUTE_MACHINE_TYPE)
            return a.machine;
    }
    return IMAGE_FILE_MACHINE_UNKNOWN;
}

} // namespace kelp::posix
