/*
 * A D-Bus activatable application for the end-to-end tests: it takes the well-known name
 * given as its argument on the session bus, serves org.freedesktop.Application at the object
 * path made from it, and appends each call it gets to the file named by KELP_DBUS_LOG, one
 * line each: the method, the URIs, and the platform_data entries as key=value (string values
 * only). It answers the first call (with the error named by KELP_DBUS_ERROR, if set) and
 * exits; without a call it gives up after 20 seconds.
 */
#include "bus_service.h"

#include <systemd/sd-bus.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{

bool answered = false;

/* platform_data: a{sv}; string values are logged, others by their type. */
int read_platform_data(sd_bus_message *m, std::string &line)
{
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0)
    {
        const char *key = nullptr, *contents = nullptr;
        char type = 0;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0 ||
            (r = sd_bus_message_peek_type(m, &type, &contents)) < 0)
            return r;
        if (contents && strcmp(contents, "s") == 0)
        {
            const char *value = nullptr;
            r = sd_bus_message_read(m, "v", "s", &value);
            line += std::string(" ") + key + "=" + value;
        }
        else
        {
            r = sd_bus_message_skip(m, "v");
            line += std::string(" ") + key + ":" + (contents ? contents : "?");
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

int on_call(sd_bus_message *m, void *, sd_bus_error *)
{
    const char *member = sd_bus_message_get_member(m);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.Application", nullptr) || !member)
        return 0;
    std::string line = member;
    int r = 0;
    if (strcmp(member, "Open") == 0)
    {
        r = sd_bus_message_enter_container(m, 'a', "s");
        const char *uri = nullptr;
        while (r > 0 && (r = sd_bus_message_read_basic(m, 's', &uri)) > 0)
            line += std::string(" ") + uri;
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
    }
    if (r >= 0 && strcmp(member, "ActivateAction") != 0)
        r = read_platform_data(m, line);
    log_line(r < 0 ? line + " <unreadable: " + strerror(-r) + ">" : line);
    answered = true;
    const char *error = getenv("KELP_DBUS_ERROR");
    if (error && *error)
        return sd_bus_reply_method_errorf(m, error, "refused by the fixture");
    return sd_bus_reply_method_return(m, "");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    std::string path = "/" + std::string(argv[1]);
    for (char &c : path)
        c = c == '.' ? '/' : c == '-' ? '_' : c;
    return serve_until_answered(path.c_str(), argv[1], 0, on_call, answered);
}
