/*
 * The console: the standard handles and the writes to them (console.cpp), and the console's
 * interrupt (ctrl.cpp), which the spawner consults so that the programs it starts still
 * receive Ctrl+C.
 */
#ifndef KELP_POSIX_CONSOLE_CONSOLE_H
#define KELP_POSIX_CONSOLE_CONSOLE_H

#include "core/core.h"

namespace kelp::posix
{

/* An open Unix descriptor behind a HANDLE: the standard streams, which WriteFile writes to. */
struct stream_object : object
{
    int fd = -1;
};

/*
 * True when SetConsoleCtrlHandler(NULL, TRUE) is what makes this process ignore SIGINT: the
 * programs it starts get the default disposition back, as they would still receive Ctrl+C.
 */
bool interrupt_ignored_by_console();

} // namespace kelp::posix

#endif
