/*
 * What start and its terminal relay (platform/posix/relay/) say to each other over their
 * connection, a Unix seqpacket socket: fixed-size messages, one per packet. The relay runs the
 * program inside a terminal emulator as its child and reports on it; start waits on those
 * reports instead of on the emulator, whose own process says nothing about the program.
 *
 * The relay starts nothing until start says run: the program runs only once it is tied to
 * start as its caller wants (kill on close first, for a program in a kill-on-close job), and
 * a start that ends before then leaves nothing running. It then reports, in this order:
 * started (the program's pid) or failed (the errno of its exec, after which the relay ends);
 * then ended (the program's wait status). start sends: kill on close (from then on, the end
 * of the connection without an ended report is the program's end: the relay kills it), run,
 * and signal (a signal the relay passes on to the program).
 */
#ifndef KELP_POSIX_PROCESSES_RELAY_PROTOCOL_H
#define KELP_POSIX_PROCESSES_RELAY_PROTOCOL_H

#include <stdint.h>

namespace kelp::posix
{

enum relay_kind : int32_t
{
    relay_started = 1,   /* value: the program's pid */
    relay_failed,        /* value: the errno of its exec */
    relay_ended,         /* value: its wait status */
    relay_signal,        /* value: the signal to pass on */
    relay_kill_on_close, /* value: 0 */
    relay_run            /* value: 0 */
};

struct relay_message
{
    int32_t kind;
    int32_t value;
};

/* The relay's name, under lib/kelp/ beside the bin/ of start. */
constexpr const char relay_program_name[] = "kelp-terminal-relay";

} // namespace kelp::posix

#endif
