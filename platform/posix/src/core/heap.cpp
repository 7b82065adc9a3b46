/*
 * The process heap and LocalFree.
 *
 * There is one heap, the C library's. Each block carries its requested size in front of it so
 * that HeapReAlloc with HEAP_ZERO_MEMORY can zero exactly the bytes past the old size; the
 * header is 16 bytes, which keeps the 16-byte alignment Windows promises on x86-64. LocalFree
 * is plain free(): the blocks it receives (FormatMessageW's buffers) come from malloc.
 *
 * The diagnostics keep their channel settings here, so nothing in this file may log.
 */
#include "core/core.h"

#include <stdlib.h>
#include <string.h>

namespace
{

struct alignas(16) block_header
{
    SIZE_T size;
};

/* Any stable non-null value does: callers only pass it back. */
char process_heap;

bool is_process_heap(HANDLE heap)
{
    return heap == &process_heap;
}

block_header *header_of(LPVOID mem)
{
    return static_cast<block_header *>(mem) - 1;
}

} // namespace

HANDLE WINAPI GetProcessHeap(void)
{
    return &process_heap;
}

/* Like Windows, a failed allocation returns NULL without touching the last error. */
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    if (!is_process_heap(heap) || bytes > (SIZE_T)-1 - sizeof(block_header))
        return nullptr;
    SIZE_T total = sizeof(block_header) + bytes;
    void *raw = (flags & HEAP_ZERO_MEMORY) ? calloc(1, total) : malloc(total);
    if (!raw)
        return nullptr;
    auto *header = static_cast<block_header *>(raw);
    header->size = bytes;
    return header + 1;
}

/* On failure the old block stays as it was. */
LPVOID WINAPI HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes)
{
    if (!is_process_heap(heap) || !mem || bytes > (SIZE_T)-1 - sizeof(block_header))
        return nullptr;
    SIZE_T old_size = header_of(mem)->size;
    void *raw = realloc(header_of(mem), sizeof(block_header) + bytes);
    if (!raw)
        return nullptr;
    auto *header = static_cast<block_header *>(raw);
    header->size = bytes;
    if ((flags & HEAP_ZERO_MEMORY) && bytes > old_size)
        memset(reinterpret_cast<char *>(header + 1) + old_size, 0, bytes - old_size);
    return header + 1;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD, LPVOID mem)
{
    if (!is_process_heap(heap))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (mem)
        free(header_of(mem));
    return TRUE;
}

HLOCAL WINAPI LocalFree(HLOCAL mem)
{
    free(mem);
    return nullptr;
}
