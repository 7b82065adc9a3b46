/*
 * A shell execution that succeeds without handing back a process, as Windows' does when the
 * document goes to an application that is already running. Linked into a start of its own
 * ahead of the layer, this ShellExecuteExW stands in for the layer's one, so that a wait has
 * no process to wait for.
 */
#include <windows.h>
#include <shellapi.h>

BOOL WINAPI ShellExecuteExW(LPSHELLEXECUTEINFOW info)
{
    info->hInstApp = (HINSTANCE)33; /* success: a number above 32 dressed as a handle */
    info->hProcess = NULL;
    return TRUE;
}
