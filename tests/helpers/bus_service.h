/*
 * What the session-bus helpers share: serving the calls of one object on the session bus under
 * a name of its own, until the helper has answered one, and the log of what they were asked.
 */
#ifndef KELP_TEST_HELPERS_BUS_SERVICE_H
#define KELP_TEST_HELPERS_BUS_SERVICE_H

#include <systemd/sd-bus.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

/* Appends a line to the file named by KELP_DBUS_LOG, when it is set. */
inline void log_line(const std::string &line)
{
    const char *path = getenv("KELP_DBUS_LOG");
    if (FILE *f = path ? fopen(path, "ae") : nullptr)
    {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

/* Serves `on_call` at `path` under `name` until `answered` is set, or 20 s have passed without
 * a call: the helper's exit status, 0 once it has answered, 3 without a bus, its object or its
 * name, 4 when the connection failed, 5 when no call came. */
inline int serve_until_answered(const char *path, const char *name, uint64_t name_flags,
                                sd_bus_message_handler_t on_call, const bool &answered)
{
    sd_bus *bus = nullptr;
    if (sd_bus_open_user(&bus) < 0 || sd_bus_add_object(bus, nullptr, path, on_call, nullptr) < 0 ||
        sd_bus_request_name(bus, name, name_flags) < 0)
        return 3;
    for (int idle = 0; !answered && idle < 200;)
    {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return 4;
        if (r == 0 && sd_bus_wait(bus, 100000) == 0)
            idle++;
    }
    sd_bus_flush_close_unref(bus);
    return answered ? 0 : 5;
}

#endif
