/*
 * A stand-in for the desktop portal's OpenURI interface, for the end-to-end tests of what
 * start accepts as the portal's answer: started by a private session bus as
 * org.freedesktop.portal.Desktop, it answers the first OpenURI or OpenFile call with the
 * request object that the portal's documentation names (.../request/SENDER/TOKEN), appends
 * "METHOD URI" to the file named by KELP_DBUS_LOG, and then sends the Response signal of that
 * request to the caller with the code in KELP_PORTAL_RESPONSE (default 0) and exits.
 *
 * With KELP_PORTAL_FLOOD=N, before its own Response it has N Response signals with code 0
 * sent to the caller at the very request object by another connection of its own (a peer that
 * is not the portal; the bus hands a signal with a destination to it whatever it watches),
 * then a NameOwnerChanged of that peer's own, addressed to the caller, that says the portal
 * has left, and N more Responses broadcast by the portal at other request objects, each path
 * about a kilobyte long; the other connection's signals are known to be routed before the
 * answer.
 *
 * With KELP_PORTAL_RESPONSE=handover it sends no Response: another connection of its own
 * takes the portal's name over, and holds it until the caller has left the bus.
 */
#include "bus_service.h"

#include <systemd/sd-bus.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace
{

const char portal_name[] = "org.freedesktop.portal.Desktop";
const char request_interface[] = "org.freedesktop.portal.Request";

bool answered = false;

/* The handle_token of the options dictionary, or "". */
std::string handle_token(sd_bus_message *m)
{
    std::string token;
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0)
    {
        const char *key = nullptr, *contents = nullptr;
        if (sd_bus_message_read_basic(m, 's', &key) < 0 ||
            sd_bus_message_peek_type(m, nullptr, &contents) < 0)
            break;
        const char *value = nullptr;
        if (contents && strcmp(contents, "s") == 0 && strcmp(key, "handle_token") == 0 &&
            sd_bus_message_read(m, "v", "s", &value) >= 0)
            token = value;
        else if (sd_bus_message_skip(m, "v") < 0)
            break;
        r = sd_bus_message_exit_container(m);
    }
    return token;
}

/* Response(code, {}) at path; to one destination, or broadcast when it is null. */
int send_response(sd_bus *bus, const std::string &path, const char *destination, uint32_t code)
{
    sd_bus_message *signal = nullptr;
    int r = sd_bus_message_new_signal(bus, &signal, path.c_str(), request_interface, "Response");
    if (r >= 0 && destination)
        r = sd_bus_message_set_destination(signal, destination);
    if (r >= 0)
        r = sd_bus_message_append(signal, "ua{sv}", code, 0);
    if (r >= 0)
        r = sd_bus_send(bus, signal, nullptr);
    sd_bus_message_unref(signal);
    return r;
}

/* The portal's name taken over by another connection, which holds it until `caller` has left
 * the bus (at most 20 seconds). */
int hand_over(const char *caller)
{
    sd_bus *other = nullptr;
    int r = sd_bus_open_user(&other);
    if (r >= 0)
        r = sd_bus_request_name(other, portal_name, SD_BUS_NAME_REPLACE_EXISTING);
    for (int i = 0; r >= 0 && i < 400; i++, usleep(50000))
        if (sd_bus_call_method(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetNameOwner", nullptr, nullptr, "s",
                               caller) < 0)
            break;
    sd_bus_flush_close_unref(other);
    return r;
}

/* A NameOwnerChanged from `bus` to `caller` that says the portal's name lost its owner. */
int send_departure(sd_bus *bus, const char *owner, const char *caller)
{
    sd_bus_message *signal = nullptr;
    int r = sd_bus_message_new_signal(bus, &signal, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameOwnerChanged");
    if (r >= 0)
        r = sd_bus_message_set_destination(signal, caller);
    if (r >= 0)
        r = sd_bus_message_append(signal, "sss", portal_name, owner, "");
    if (r >= 0)
        r = sd_bus_send(bus, signal, nullptr);
    sd_bus_message_unref(signal);
    return r;
}

/* N forged answers and a forged departure from another peer, then N of the portal's answers
 * at other requests. */
int flood(sd_bus *portal, const std::string &request, const char *caller, long n)
{
    sd_bus *other = nullptr;
    int r = sd_bus_open_user(&other);
    for (long i = 0; r >= 0 && i < n; i++)
        if ((r = send_response(other, request, caller, 0)) >= 0 && i % 256 == 255)
            r = sd_bus_flush(other);
    const char *owner = nullptr;
    if (r >= 0 && (r = sd_bus_get_unique_name(portal, &owner)) >= 0)
        r = send_departure(other, owner, caller);
    /* A call that the bus answers after it has routed everything sent before it. */
    if (r >= 0)
        r = sd_bus_call_method(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", nullptr, nullptr, "");
    sd_bus_flush_close_unref(other);
    std::string elsewhere =
        "/org/freedesktop/portal/desktop/request/elsewhere/" + std::string(1000, 'x');
    for (long i = 0; r >= 0 && i < n; i++)
        if ((r = send_response(portal, elsewhere + std::to_string(i), nullptr, 0)) >= 0 &&
            i % 256 == 255)
            r = sd_bus_flush(portal);
    return r;
}

int on_call(sd_bus_message *m, void *, sd_bus_error *)
{
    const char *member = sd_bus_message_get_member(m), *sender = sd_bus_message_get_sender(m);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.portal.OpenURI", nullptr) || !member ||
        !sender || answered)
        return 0;
    const char *parent = nullptr, *uri = nullptr;
    int fd = -1;
    bool file = strcmp(member, "OpenFile") == 0;
    int r = file ? sd_bus_message_read(m, "sh", &parent, &fd)
                 : sd_bus_message_read(m, "ss", &parent, &uri);
    if (r < 0)
        return r;
    std::string line = std::string(member) + " ";
    if (file)
    {
        char target[4096];
        ssize_t n =
            readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
        line += n > 0 ? std::string(target, (size_t)n) : "?";
    }
    else
        line += uri;
    log_line(line);

    std::string caller = sender + 1;
    for (char &c : caller)
        c = c == '.' ? '_' : c;
    std::string request =
        "/org/freedesktop/portal/desktop/request/" + caller + "/" + handle_token(m);
    answered = true;
    if ((r = sd_bus_reply_method_return(m, "o", request.c_str())) < 0)
        return r;
    sd_bus *bus = sd_bus_message_get_bus(m);
    const char *flood_size = getenv("KELP_PORTAL_FLOOD"), *code = getenv("KELP_PORTAL_RESPONSE");
    if (code && strcmp(code, "handover") == 0)
        return hand_over(sender);
    if (flood_size && (r = flood(bus, request, sender, atol(flood_size))) < 0)
        return r;
    return send_response(bus, request, sender, code ? (uint32_t)atol(code) : 0);
}

} // namespace

int main()
{
    return serve_until_answered("/org/freedesktop/portal/desktop", portal_name,
                                SD_BUS_NAME_ALLOW_REPLACEMENT, on_call, answered);
}
