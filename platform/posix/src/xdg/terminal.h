/*
 * Running a desktop entry with Terminal=true: which terminal emulator, and how it is told
 * the command.
 */
#ifndef KELP_POSIX_XDG_TERMINAL_H
#define KELP_POSIX_XDG_TERMINAL_H

#include <string>
#include <vector>

namespace kelp::posix::xdg
{

/* A graphical session to open a terminal window in: $DISPLAY or $WAYLAND_DISPLAY set. */
bool display_available();

/*
 * Puts a terminal emulator in front of `argv`: xdg-terminal-exec if it is on `search_path`,
 * else $TERMINAL, else x-terminal-emulator, else the first of a few well-known emulators on
 * the path. False (argv unchanged) when there is none.
 */
bool wrap_in_terminal(std::vector<std::string> &argv, const std::string &search_path);

} // namespace kelp::posix::xdg

#endif
