/*
 * A client of the session bus for the roads of shell execution that need one: applications
 * started over the bus, and the desktop portal. The bus library (sd-bus, in libsystemd) is
 * loaded the first time a connection is asked for, so that a launch that takes none of these
 * roads loads nothing.
 */
#ifndef KELP_POSIX_SHELL_DBUS_H
#define KELP_POSIX_SHELL_DBUS_H

#include "core/core.h"

#include <stdint.h>
#include <string>
#include <vector>

namespace kelp::posix::shell::dbus
{

/* An entry of an a{sv} dictionary: a string or a boolean under its key. */
struct option
{
    std::string key;
    bool is_flag = false;
    std::string text; /* the string value */
    bool flag = false;
};

/* One argument of a method call. */
struct argument
{
    char type = 's';                  /* 's' string, 'o' object path, 'h' descriptor, 'a' as,
                                         'd' a{sv} */
    std::string text;                 /* 's', 'o' */
    int fd = -1;                      /* 'h': sent as a copy */
    std::vector<std::string> strings; /* 'a' */
    std::vector<option> options;      /* 'd' */
};

/* The awaited signal's first argument, when that is an unsigned 32-bit number. */
struct signal_seen
{
    bool has_number = false;
    uint32_t number = 0;
};

/* An open connection to the session bus; closed with its scope. */
struct connection
{
    void *bus = nullptr;
    /* The signal that wait_for_signal awaits: the unique name that must send it and its
     * object, and what came. The library's callbacks compare against these and copy nothing,
     * so that no allocation, and no exception, happens inside the library. */
    std::string answerer, answer_path;
    bool answered = false;
    signal_seen answer;
    std::string peer;       /* the bus name watched with watch_peer */
    bool peer_left = false; /* the answerer no longer owns it */
    connection() = default;
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    ~connection();
};

/*
 * Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus): 0, or
 * ERROR_DLL_NOT_FOUND when the bus library cannot be loaded and ERROR_DDE_FAIL when there is
 * no bus, with `why` saying what was missing. The library is not loaded when no address
 * names a bus.
 */
DWORD connect_session_bus(connection &c, std::string &why);

/*
 * Calls a method and waits for the reply: 0, or the Win32 error that the error reply (named
 * in `error_name`, with its text in `error_text`) means: 5 for refusals, 1460 when no reply
 * came in time, 1156 otherwise. On success `reply_sender` is the unique name that answered
 * and `reply_path` the first object path of the reply, if any.
 */
DWORD call_method(connection &c, const char *destination, const std::string &path,
                  const char *interface, const char *member, const std::vector<argument> &args,
                  std::string &reply_sender, std::string &reply_path, std::string &error_name,
                  std::string &error_text);

/*
 * From now on, the bus routes to this connection the signals `member` of `interface` that
 * the owner of the bus name `sender` emits at objects below `path_namespace` (a signal
 * addressed to the connection comes whatever it watches). Of those that come,
 * wait_for_signal takes the one it awaits; the rest are dropped unkept.
 */
DWORD watch_signal(connection &c, const char *sender, const char *path_namespace,
                   const char *interface, const char *member);

/* From now on, notes when the answerer stops owning this bus name (it left, or another
 * peer took the name over). */
DWORD watch_peer(connection &c, const char *name);

/* Waits until a watched signal from the unique name `sender` at `path` has arrived: 0 with
 * its argument in `seen`, or ERROR_DDE_FAIL when the connection ends or the sender stops
 * owning the watched name first. */
DWORD wait_for_signal(connection &c, const std::string &sender, const std::string &path,
                      signal_seen &seen);

} // namespace kelp::posix::shell::dbus

#endif
