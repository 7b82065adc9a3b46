/*
 * The one step ExitProcess runs before the end, apart from ExitProcess itself so that a test
 * build may give its own ExitProcess and still run it.
 */
#include "core/core.h"

void (*kelp::posix::before_exit)() = nullptr;
