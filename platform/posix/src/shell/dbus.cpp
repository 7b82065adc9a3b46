/*
 * The session-bus client over sd-bus. The library is opened with dlopen and the few functions
 * used are looked up by name, so the program neither links it nor needs its headers; the
 * prototypes below are those of its public, stable interface (sd-bus.h). Only basic values,
 * arrays of strings, string and boolean dictionaries and descriptors are ever sent. Each call
 * leaves a trace record with the bus name, path, method and arguments in their debug form.
 */
#include "dbus.h"

#include <kelp/debug.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// Connects to the session bus, calls methods on it and waits for signals, turning sd-bus's
// negative errno results into Win32 errors. connect_session_bus comes first: it loads the shared
// function table and stores the bus in the connection, on which the other public functions then
// work. call_method builds its message through the append functions, sends it and copies what it
// needs out of the reply. The watch functions register callbacks that record what arrives in the
// connection, and wait_for_signal runs the bus until that record answers it. A watch has to be in
// place before the call whose signal is awaited, or the signal can be missed.
KELP_DEFAULT_DEBUG_CHANNEL(shell);

namespace kelp::posix::shell::dbus
{
namespace
{

/* ---- sd-bus, as its header declares it ---------------------------------------------------- */

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;
// The library writes into this record, so the order and types of its fields must stay those of
// sd-bus's own. It has to be all null and zero before it is passed in, and given to error_free
// afterwards.
struct sd_bus_error
{
    const char *name;
    const char *message;
    int need_free;
};
using message_handler = int (*)(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);

struct sd_bus_api
{
    int (*open_user)(sd_bus **ret);
    sd_bus *(*flush_close_unref)(sd_bus *bus);
    int (*message_new_method_call)(sd_bus *bus, sd_bus_message **m, const char *destination,
                                   const char *path, const char *interface, const char *member);
    int (*message_append_basic)(sd_bus_message *m, char type, const void *p);
    int (*message_open_container)(sd_bus_message *m, char type, const char *contents);
    int (*message_close_container)(sd_bus_message *m);
    int (*message_read_basic)(sd_bus_message *m, char type, void *p);
    const char *(*message_get_sender)(sd_bus_message *m);
    const char *(*message_get_path)(sd_bus_message *m);
    sd_bus_message *(*message_unref)(sd_bus_message *m);
    int (*call)(sd_bus *bus, sd_bus_message *m, uint64_t usec, sd_bus_error *ret_error,
                sd_bus_message **reply);
    void (*error_free)(sd_bus_error *e);
    int (*add_match)(sd_bus *bus, sd_bus_slot **slot, const char *match, message_handler callback,
                     void *userdata);
    int (*process)(sd_bus *bus, sd_bus_message **r);
    int (*wait)(sd_bus *bus, uint64_t timeout_usec);
};

// The name with its ABI number is the one a plain runtime installation provides; the bare
// libsystemd.so usually comes with the development files.
const char library_name[] = "libsystemd.so.0";

/* The name the bus itself sends its signals under. */
const char bus_driver[] = "org.freedesktop.DBus";

// Function is deduced from the table field, so the cast takes exactly the type declared there. A
// missing symbol leaves the field null and returns false.
template <typename Function> bool look_up(void *library, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

/* The library's functions, loaded once; null (and `why`) when it or one of them is missing. */
const sd_bus_api *bus_library(std::string &why)
{
    static sd_bus_api api;
    static int state; /* 0 not tried, 1 loaded, -1 failed */
    static std::string failure;
    if (!state)
    {
        TRACE("loading %s\n", library_name);
        errno = 0;
        void *library = dlopen(library_name, RTLD_LAZY | RTLD_LOCAL);
        /* The loader's own shortage is no missing library: it goes up as one, untried. */
        if (!library && errno == ENOMEM)
            throw std::bad_alloc();
        state = -1;
        if (!library)
            failure = dlerror();
        else if (!look_up(library, "sd_bus_open_user", api.open_user) ||
                 !look_up(library, "sd_bus_flush_close_unref", api.flush_close_unref) ||
                 !look_up(library, "sd_bus_message_new_method_call", api.message_new_method_call) ||
                 !look_up(library, "sd_bus_message_append_basic", api.message_append_basic) ||
                 !look_up(library, "sd_bus_message_open_container", api.message_open_container) ||
                 !look_up(library, "sd_bus_message_close_container", api.message_close_container) ||
                 !look_up(library, "sd_bus_message_read_basic", api.message_read_basic) ||
                 !look_up(library, "sd_bus_message_get_sender", api.message_get_sender) ||
                 !look_up(library, "sd_bus_message_get_path", api.message_get_path) ||
                 !look_up(library, "sd_bus_message_unref", api.message_unref) ||
                 !look_up(library, "sd_bus_call", api.call) ||
                 !look_up(library, "sd_bus_error_free", api.error_free) ||
                 !look_up(library, "sd_bus_add_match", api.add_match) ||
                 !look_up(library, "sd_bus_process", api.process) ||
                 !look_up(library, "sd_bus_wait", api.wait))
            failure = std::string(library_name) + " lacks " + dlerror();
        else
            state = 1;
    }
    why = failure;
    return state > 0 ? &api : nullptr;
}

/* The library is known to be loaded once a connection exists. */
const sd_bus_api &api()
{
    std::string unused;
    return *bus_library(unused);
}

sd_bus *bus_of(connection &c)
{
    return static_cast<sd_bus *>(c.bus);
}

/* A message of the library, unreferenced with its scope. */
struct message_ref
{
    sd_bus_message *m = nullptr;
    message_ref() = default;
    message_ref(const message_ref &) = delete;
    message_ref &operator=(const message_ref &) = delete;
    ~message_ref() { api().message_unref(m); }
};

/* An error reply's name and text as the library holds them, freed with its scope. */
struct error_ref
{
    sd_bus_error e = {nullptr, nullptr, 0};
    error_ref() = default;
    error_ref(const error_ref &) = delete;
    error_ref &operator=(const error_ref &) = delete;
    ~error_ref() { api().error_free(&e); }
};

/* Whether an address can name a bus at all, without loading anything. */
bool session_bus_named(std::string &why)
{
    // A non-empty address is taken at its word; whether a bus answers there shows only when the
    // connection is opened.
    const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    struct stat st;
    // With XDG_RUNTIME_DIR=/run/user/1000 this looks for /run/user/1000/bus. It must be a socket:
    // a plain file or directory of that name does not count.
    if (runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
        S_ISSOCK(st.st_mode))
        return true;
    why = "no DBUS_SESSION_BUS_ADDRESS, and no bus in XDG_RUNTIME_DIR";
    return false;
}

const char *debug_unix(const std::string &s)
{
    return debugstr_w(from_unix(s).c_str());
}

/* The trace record of a call: one record written in pieces, no argument cut. */
void trace_call(const char *destination, const std::string &path, const char *interface,
                const char *member, const std::vector<argument> &args)
{
    // Leaves before any debug string is built, so an untraced call does not pay for converting its
    // arguments.
    if (!TRACE_ON(shell))
        return;
    // Opens the record without a newline; the pieces below continue it and the last printf ends
    // it. Each return or new branch added in between must still reach that newline.
    kelp_dbg_log(__KELP_DBCL_TRACE, &__kelp_dbch_shell, "call_method", "call %s path %s %s.%s",
                 destination, debug_unix(path), interface, member);
    for (const argument &arg : args)
    {
        if (arg.type == 's' || arg.type == 'o')
            kelp_dbg_printf(" %s", debug_unix(arg.text));
        else if (arg.type == 'h')
            kelp_dbg_printf(" fd %d", arg.fd);
        else if (arg.type == 'a')
        {
            kelp_dbg_printf(" [");
            for (const std::string &s : arg.strings)
                kelp_dbg_printf(" %s", debug_unix(s));
            kelp_dbg_printf(" ]");
        }
        else
        {
            kelp_dbg_printf(" {");
            for (const option &o : arg.options)
                kelp_dbg_printf(" %s: %s", debug_unix(o.key),
                                o.is_flag ? (o.flag ? "true" : "false") : debug_unix(o.text));
            kelp_dbg_printf(" }");
        }
    }
    kelp_dbg_printf("\n");
}

// For 's' and 'o' sd-bus takes the characters themselves, where for 'b' and 'h' it takes the
// address of the value. The text ends at its first NUL.
int append_string(sd_bus_message *m, char type, const std::string &s)
{
    return api().message_append_basic(m, type, s.c_str());
}

// Containers are opened and closed strictly in pairs. One entry with a string value gives: open
// 'e', key, open 'v' as "s", value, close 'v', close 'e'; the array is closed after the last
// entry, and an empty list still sends an empty array. After the first failure r stays negative
// and the remaining steps are skipped, leaving a half-built message that the caller must drop.
int append_options(sd_bus_message *m, const std::vector<option> &options)
{
    const sd_bus_api &bus = api();
    int r = bus.message_open_container(m, 'a', "{sv}");
    for (const option &o : options)
    {
        // sd-bus reads a 'b' through a pointer to int, so the bool is widened first; passing the
        // address of o.flag would make it read past that one byte.
        int flag = o.flag;
        if (r >= 0)
            r = bus.message_open_container(m, 'e', "sv");
        if (r >= 0)
            r = append_string(m, 's', o.key);
        if (r >= 0)
            r = bus.message_open_container(m, 'v', o.is_flag ? "b" : "s");
        if (r >= 0)
            r = o.is_flag ? bus.message_append_basic(m, 'b', &flag) : append_string(m, 's', o.text);
        if (r >= 0)
            r = bus.message_close_container(m);
        if (r >= 0)
            r = bus.message_close_container(m);
    }
    return r < 0 ? r : bus.message_close_container(m);
}

int append_argument(sd_bus_message *m, const argument &arg)
{
    const sd_bus_api &bus = api();
    switch (arg.type)
    {
    case 'h':
        // sd-bus duplicates the descriptor into the message, so arg.fd stays the caller's to
        // close.
        return bus.message_append_basic(m, 'h', &arg.fd);
    case 'a':
    {
        int r = bus.message_open_container(m, 'a', "s");
        // The first error is kept and returned; later strings are not appended after it.
        for (const std::string &s : arg.strings)
            if (r >= 0)
                r = append_string(m, 's', s);
        return r < 0 ? r : bus.message_close_container(m);
    }
    case 'd':
        return append_options(m, arg.options);
    default:
        return append_string(m, arg.type, arg.text);
    }
}

/* The Win32 error of an error reply, by its name. */
DWORD error_for_name(const std::string &name)
{
    if (name == "org.freedesktop.DBus.Error.AccessDenied" ||
        name == "org.freedesktop.portal.Error.NotAllowed")
        return ERROR_ACCESS_DENIED;
    if (name == "org.freedesktop.DBus.Error.NoReply" ||
        name == "org.freedesktop.DBus.Error.Timeout" ||
        name == "org.freedesktop.DBus.Error.TimedOut")
        return ERROR_TIMEOUT;
    return ERROR_DDE_FAIL;
}

/* The awaited signal, from its sender at its object; any other is dropped. */
int note_signal(sd_bus_message *m, void *userdata, sd_bus_error *) noexcept
{
    auto *c = static_cast<connection *>(userdata);
    const sd_bus_api &bus = api();
    const char *sender = bus.message_get_sender(m), *path = bus.message_get_path(m);
    if (c->answered || !sender || !path || c->answerer != sender || c->answer_path != path)
        return 0;
    c->answer.has_number = bus.message_read_basic(m, 'u', &c->answer.number) > 0;
    c->answered = true;
    return 0;
}

/* NameOwnerChanged(name, old owner, new owner) of the watched name: the answerer has lost
 * it when it was the old owner. Only the bus itself tells: a peer's signal of that name,
 * addressed to us, reaches us whatever the match says. */
int note_departure(sd_bus_message *m, void *userdata, sd_bus_error *) noexcept
{
    auto *c = static_cast<connection *>(userdata);
    const sd_bus_api &bus = api();
    const char *sender = bus.message_get_sender(m);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sender && strcmp(sender, bus_driver) == 0 && bus.message_read_basic(m, 's', &name) > 0 &&
        bus.message_read_basic(m, 's', &old_owner) > 0 &&
        bus.message_read_basic(m, 's', &new_owner) > 0 && name && c->peer == name && old_owner &&
        !c->answerer.empty() && c->answerer == old_owner)
        c->peer_left = true;
    return 0;
}

/* A match rule's values are bus names, interface and member names and object paths, none of
 * which can hold a quote. */
DWORD add_match(connection &c, const std::string &rule, message_handler handler)
{
    int r = api().add_match(bus_of(c), nullptr, rule.c_str(), handler, &c);
    throw_if_short(-r);
    return r < 0 ? ERROR_DDE_FAIL : ERROR_SUCCESS;
}

} // namespace

connection::~connection()
{
    // A connection that was never opened has a null bus, and the library may then not be loaded,
    // in which case api() would dereference null. Flushing first sends messages still queued
    // before the bus is closed.
    if (bus)
        api().flush_close_unref(static_cast<sd_bus *>(bus));
}

DWORD connect_session_bus(connection &c, std::string &why)
{
    if (!session_bus_named(why))
        return ERROR_DDE_FAIL;
    const sd_bus_api *bus = bus_library(why);
    if (!bus)
        return ERROR_DLL_NOT_FOUND;
    sd_bus *opened = nullptr;
    int r = bus->open_user(&opened);
    if (r < 0)
    {
        // sd-bus returns minus the errno, while throw_if_short and strerror take it positive.
        throw_if_short(-r);
        why = std::string("no session bus: ") + strerror(-r);
        return ERROR_DDE_FAIL;
    }
    // Stored only after success, so a failed attempt leaves the destructor nothing to close.
    c.bus = opened;
    return ERROR_SUCCESS;
}

DWORD call_method(connection &c, const char *destination, const std::string &path,
                  const char *interface, const char *member, const std::vector<argument> &args,
                  std::string &reply_sender, std::string &reply_path, std::string &error_name,
                  std::string &error_text)
{
    trace_call(destination, path, interface, member, args);
    const sd_bus_api &bus = api();
    message_ref m, reply;
    error_ref error;
    int r =
        bus.message_new_method_call(bus_of(c), &m.m, destination, path.c_str(), interface, member);
    for (size_t i = 0; r >= 0 && i < args.size(); i++)
        r = append_argument(m.m, args[i]);
    if (r >= 0)
        r = bus.call(bus_of(c), m.m, 0, &error.e, &reply.m);
    if (r == -ENOMEM)
        throw std::bad_alloc();
    if (r >= 0)
    {
        const char *sender = bus.message_get_sender(reply.m), *object = nullptr;
        reply_sender = sender ? sender : "";
        if (bus.message_read_basic(reply.m, 'o', &object) > 0 && object)
            reply_path = object;
        return ERROR_SUCCESS;
    }
    error_name = error.e.name ? error.e.name : "";
    error_text = error.e.message ? error.e.message : strerror(-r);
    TRACE("failed: %s %s\n", debug_unix(error_name), debug_unix(error_text));
    return error.e.name      ? error_for_name(error_name)
           : r == -ETIMEDOUT ? ERROR_TIMEOUT
                             : ERROR_DDE_FAIL;
}

DWORD watch_signal(connection &c, const char *sender, const char *path_namespace,
                   const char *interface, const char *member)
{
    return add_match(c,
                     std::string("type='signal',sender='") + sender + "',path_namespace='" +
                         path_namespace + "',interface='" + interface + "',member='" + member + "'",
                     note_signal);
}

DWORD watch_peer(connection &c, const char *name)
{
    c.peer = name;
    return add_match(c,
                     std::string("type='signal',sender='") + bus_driver +
                         "',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                         "member='NameOwnerChanged',arg0='" +
                         name + "'",
                     note_departure);
}

DWORD wait_for_signal(connection &c, const std::string &sender, const std::string &path,
                      signal_seen &seen)
{
    const sd_bus_api &bus = api();
    /* Set before anything is dispatched: the library runs the callbacks only in process. */
    c.answerer = sender;
    c.answer_path = path;
    for (;;)
    {
        if (c.answered)
        {
            seen = c.answer;
            return ERROR_SUCCESS;
        }
        if (c.peer_left)
        {
            TRACE("%s left the bus without an answer\n", c.peer.c_str());
            return ERROR_DDE_FAIL;
        }
        int r = bus.process(bus_of(c), nullptr);
        if (r == 0)
            r = bus.wait(bus_of(c), (uint64_t)-1);
        throw_if_short(-r);
        if (r < 0 && r != -EINTR)
        {
            TRACE("the connection ended: %s\n", strerror(-r));
            return ERROR_DDE_FAIL;
        }
    }
}

} // namespace kelp::posix::shell::dbus
