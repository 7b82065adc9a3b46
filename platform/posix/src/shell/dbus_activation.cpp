/*
 * Applications whose desktop entry says DBusActivatable=true are started the way the Desktop
 * Entry Specification asks: by calling Open(uris, platform_data) of org.freedesktop.Application
 * on the session bus, at the name that is the desktop id without ".desktop" and the object
 * path made from it ('.' -> '/', '-' -> '_'), which the bus starts when it is not running.
 * platform_data carries the activation token and startup id that start was given. Where a
 * process is wanted (SEE_MASK_NOCLOSEPROCESS) and the entry has an Exec, the Exec runs
 * instead, as it does when no bus can be reached or the bus knows no such application; an
 * entry without an Exec then fails. The bus gives no process: success hands back a process
 * object that has already ended with 0, so that a caller that waits returns at once.
 */
#include "shell.h"
#include "dbus.h"
#include "xdg/mimeapps.h"

#include <kelp/debug.h>

#include <memory>
#include <stdlib.h>

KELP_DEFAULT_DEBUG_CHANNEL(shell);

namespace kelp::posix::shell
{
namespace
{

bool is_name_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

/* A well-known bus name (D-Bus Specification, "Bus names"): two or more elements separated
 * by '.', each of letters, digits, '_' and '-' and not starting with a digit; at most 255
 * characters. */
bool is_bus_name(const std::string &name)
{
    if (name.empty() || name.size() > 255)
        return false;
    size_t elements = 0;
    for (size_t i = 0; i <= name.size();)
    {
        size_t end = name.find('.', i);
        if (end == std::string::npos)
            end = name.size();
        if (end == i || !is_name_start(name[i]))
            return false;
        for (size_t j = i + 1; j < end; j++)
            if (!is_name_start(name[j]) && !(name[j] >= '0' && name[j] <= '9'))
                return false;
        elements++;
        i = end + 1;
    }
    return elements >= 2;
}

std::string object_path_for(const std::string &bus_name)
{
    std::string path = "/" + bus_name;
    for (char &c : path)
        c = c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

/* file:// and the path, every byte outside the unreserved set and '/' percent-encoded. */
std::string file_uri(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
            uri += (char)c;
        else
        {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

void add_from_environment(std::vector<dbus::option> &options, const char *key, const char *variable)
{
    const char *value = getenv(variable);
    if (value && *value)
        options.push_back(dbus::option{key, false, value, false});
}

} // namespace

DWORD open_over_bus(const request &req, const target &t, const xdg::association &app, bool &opened,
                    process_object **process)
{
    opened = false;
    if (!app.entry->dbus_activatable)
        return ERROR_SUCCESS;
    bool has_exec = !app.entry->exec.empty();
    TRACE("application %s over the bus\n", debugstr_w(from_unix(app.id).c_str()));
    if (has_exec && (req.info->fMask & SEE_MASK_NOCLOSEPROCESS))
    {
        TRACE("Exec instead of the bus: a process is wanted\n");
        return ERROR_SUCCESS;
    }
    const std::string &id = app.id;
    std::string name = id.size() > 8 && id.compare(id.size() - 8, 8, ".desktop") == 0
                           ? id.substr(0, id.size() - 8)
                           : id;
    if (!is_bus_name(name))
    {
        TRACE("%s is not a bus name\n", debugstr_w(from_unix(name).c_str()));
        return has_exec ? ERROR_SUCCESS : ERROR_NO_ASSOCIATION;
    }
    dbus::connection bus;
    std::string why;
    DWORD error = dbus::connect_session_bus(bus, why);
    if (error != ERROR_SUCCESS)
    {
        TRACE("%s: %s\n", has_exec ? "Exec instead of the bus" : "cannot open over the bus",
              why.c_str());
        return has_exec ? ERROR_SUCCESS : error;
    }

    std::vector<dbus::argument> args(2);
    args[0].type = 'a';
    args[0].strings.push_back(t.is_url ? t.url : file_uri(t.path));
    args[1].type = 'd';
    add_from_environment(args[1].options, "activation-token", "XDG_ACTIVATION_TOKEN");
    add_from_environment(args[1].options, "desktop-startup-id", "DESKTOP_STARTUP_ID");
    /* Made first: a shortage after the call would leave the application opened unreported. */
    std::unique_ptr<process_object> done(new process_object);
    done->reaped = true;
    done->exit_code = 0;
    std::string sender, path, error_name, error_text;
    error =
        dbus::call_method(bus, name.c_str(), object_path_for(name), "org.freedesktop.Application",
                          "Open", args, sender, path, error_name, error_text);
    if (error != ERROR_SUCCESS)
    {
        bool unknown = error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                       error_name == "org.freedesktop.DBus.Error.NameHasNoOwner";
        if (unknown && has_exec)
        {
            TRACE("Exec instead of the bus: no such service\n");
            return ERROR_SUCCESS;
        }
        return error;
    }
    *process = done.release();
    opened = true;
    return ERROR_SUCCESS;
}

} // namespace kelp::posix::shell
