/*
 * A shell execution that throws what nothing in the program catches. Linked into a start of its
 * own ahead of the layer, it shows what an uncaught exception ends in: the process entry's own
 * terminate handler, which names the exception's type and aborts.
 */
#include <windows.h>
#include <shellapi.h>

#include <stdexcept>

BOOL WINAPI ShellExecuteExW(LPSHELLEXECUTEINFOW)
{
    throw std::logic_error("not caught");
}
