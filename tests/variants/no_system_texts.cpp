/*
 * A system that has no text for any error code. Linked into a start of its own ahead of the
 * layer, this FormatMessageW stands in for the layer's one, so that every failure message of
 * that program takes the road of a code without a system text.
 */
#include <windows.h>

DWORD WINAPI FormatMessageW(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, va_list *)
{
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}
