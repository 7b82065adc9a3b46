/*
 * Console control: SetConsoleCtrlHandler(NULL, TRUE) makes the process ignore the console's
 * interrupt (SIGINT); FALSE gives back what it had before. Programs started from here still
 * receive the interrupt (see the spawner).
 */
#include "console/console.h"

#include <kelp/debug.h>

#include <errno.h>
#include <signal.h>

KELP_DEFAULT_DEBUG_CHANNEL(console);

namespace
{

bool ignoring;             /* SIGINT is ignored because of SetConsoleCtrlHandler */
struct sigaction previous; /* what SIGINT had before */

} // namespace

namespace kelp::posix
{

bool interrupt_ignored_by_console()
{
    return ignoring && previous.sa_handler != SIG_IGN;
}

} // namespace kelp::posix

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    TRACE("handler %p add %d\n", (void *)handler, add);
    if (handler)
    {
        FIXME("handler routines are not supported\n");
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    if (add && !ignoring)
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        if (sigaction(SIGINT, &ignore, &previous))
        {
            SetLastError(kelp::posix::error_from_errno(errno));
            return FALSE;
        }
        ignoring = true;
    }
    else if (!add && ignoring)
    {
        sigaction(SIGINT, &previous, nullptr);
        ignoring = false;
    }
    return TRUE;
}
