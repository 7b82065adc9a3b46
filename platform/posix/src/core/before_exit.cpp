/*
 * The steps ExitProcess runs before the end, apart from ExitProcess itself so that a test build
 * may give its own ExitProcess and still run them.
 */
#include "core/core.h"

void (*kelp::posix::before_exit)() = nullptr;
void (*kelp::posix::save_at_exit)() = nullptr;

void kelp::posix::run_before_exit()
{
    if (before_exit)
        before_exit();
    if (save_at_exit)
        save_at_exit();
}
