/*
 * ExitProcess: the end of every road of a program.
 */
#include "core/core.h"

#include <stdio.h>
#include <unistd.h>

void WINAPI ExitProcess(UINT exit_code)
{
    kelp::posix::run_before_exit();
    /* Nothing of ours needs destructors at exit; stdio buffers are the only state to keep. */
    fflush(nullptr);
    _exit((int)exit_code);
}
