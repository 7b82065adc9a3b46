/*
 * The terminal emulator for Terminal=true entries. No standard fixes one; the order here is
 * the one the desktop tools commonly use. Each emulator gets the command as separate
 * arguments after the option that takes "the rest of the line" as a program and its
 * arguments, so nothing is re-parsed by a shell.
 */
#include "terminal.h"
#include "files/files.h"

#include <stdlib.h>

namespace kelp::posix::xdg
{
namespace
{

struct emulator
{
    const char *name;
    const char *option; /* what precedes the command */
};

/* Well-known emulators, tried in this order when nothing else names one. */
const emulator known_emulators[] = {
    {"gnome-terminal", "--"}, {"konsole", "-e"},   {"xfce4-terminal", "-x"},
    {"mate-terminal", "-x"},  {"alacritty", "-e"}, {"xterm", "-e"},
};

/* The option that an emulator named by the user takes: the one of its kind when it is a
 * well-known one (by the name of its program), else the common -e. */
const char *option_for(const std::string &program)
{
    std::string name = program.substr(program.rfind('/') + 1);
    for (const emulator &e : known_emulators)
        if (name == e.name)
            return e.option;
    return "-e";
}

void prepend(std::vector<std::string> &argv, const std::string &program, const char *option)
{
    std::vector<std::string> wrapped{program};
    if (option)
        wrapped.push_back(option);
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv.swap(wrapped);
}

} // namespace

bool display_available()
{
    const char *x11 = getenv("DISPLAY"), *wayland = getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

bool wrap_in_terminal(std::vector<std::string> &argv, const std::string &search_path)
{
    /* xdg-terminal-exec takes the command as its arguments. */
    std::string found = find_program("xdg-terminal-exec", search_path);
    if (!found.empty())
    {
        prepend(argv, found, nullptr);
        return true;
    }
    const char *terminal = getenv("TERMINAL");
    if (terminal && *terminal && !(found = find_program(terminal, search_path)).empty())
    {
        prepend(argv, found, option_for(terminal));
        return true;
    }
    if (!(found = find_program("x-terminal-emulator", search_path)).empty())
    {
        prepend(argv, found, "-e");
        return true;
    }
    for (const emulator &e : known_emulators)
        if (!(found = find_program(e.name, search_path)).empty())
        {
            prepend(argv, found, e.option);
            return true;
        }
    return false;
}

} // namespace kelp::posix::xdg
