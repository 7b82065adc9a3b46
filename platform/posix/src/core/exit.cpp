/*
 * ExitProcess: the end of every road of a program.
 */
#include <windows.h>

#include <stdio.h>
#include <unistd.h>

void WINAPI ExitProcess(UINT exit_code)
{
    /* Nothing of ours needs destructors at exit; stdio buffers are the only state to keep. */
    fflush(nullptr);
    _exit((int)exit_code);
}
