/*
 * Documents and URLs opened from inside a sandbox. In a Flatpak (a /.flatpak-info at the root)
 * or a Snap ($SNAP_NAME) the host's applications are out of sight, so every open goes to the
 * desktop portal (org.freedesktop.portal.OpenURI on the session bus): a URL by OpenURI, a file
 * or folder by OpenFile with a read-only descriptor of it, so that the host opens the very
 * file we found, whatever its name looks like from outside. The portal chooses the
 * application with the host's own lookup, and may ask the user. Its answer is the Response
 * signal of the request object the call returns: 0 opened, 1 cancelled by the user (1223),
 * 2 anything else (1155, as no application could open it). Responses are watched before the
 * call is made, so that ours cannot be missed, and only those the portal sends at its request
 * objects reach us; of these, only the one from the portal that answered the call, at the
 * object it returned, is taken, so that no other peer can forge it and no other is kept. A
 * portal that leaves the bus, or hands its name over, before it answers ends the wait
 * (1156). Where no bus or no portal is there, the sandbox's own associations are used.
 */
#include "shell.h"
#include "dbus.h"

#include <kelp/debug.h>

#include <fcntl.h>
#include <memory>
#include <stdlib.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(shell);

namespace kelp::posix::shell
{
namespace
{

const char portal_name[] = "org.freedesktop.portal.Desktop";
const char portal_path[] = "/org/freedesktop/portal/desktop";
const char request_paths[] = "/org/freedesktop/portal/desktop/request";

bool in_sandbox()
{
    const char *snap = getenv("SNAP_NAME");
    return access("/.flatpak-info", F_OK) == 0 || (snap && *snap);
}

/* The Win32 error of a Response code. */
DWORD error_for_response(uint32_t response)
{
    return response == 0 ? ERROR_SUCCESS : response == 1 ? ERROR_CANCELLED : ERROR_NO_ASSOCIATION;
}

/* 0 with `opened`, 0 without it where the portal cannot be reached, else the error. */
DWORD open_through_portal(const target &t, bool &opened, process_object **process)
{
    opened = false;
    dbus::connection bus;
    std::string why;
    if (dbus::connect_session_bus(bus, why) != ERROR_SUCCESS)
    {
        TRACE("no portal, the sandbox's own applications: %s\n", why.c_str());
        return ERROR_SUCCESS;
    }
    descriptor file(-1);
    std::vector<dbus::argument> args(3);
    args[0].text = ""; /* no parent window */
    if (t.is_url)
        args[1].text = t.url;
    else
    {
        file.fd = openat(AT_FDCWD, t.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (file.fd < 0)
            return error_from_errno(errno);
        args[1].type = 'h';
        args[1].fd = file.fd;
    }
    args[2].type = 'd';
    args[2].options.push_back(
        dbus::option{"handle_token", false, "kelp_start_" + std::to_string(getpid()), false});

    std::unique_ptr<process_object> done(new process_object);
    done->reaped = true;
    done->exit_code = 0;
    std::string sender, request, error_name, error_text;
    DWORD error = dbus::watch_signal(bus, portal_name, request_paths,
                                     "org.freedesktop.portal.Request", "Response");
    if (error == ERROR_SUCCESS)
        error = dbus::watch_peer(bus, portal_name);
    if (error == ERROR_SUCCESS)
        error = dbus::call_method(bus, portal_name, portal_path, "org.freedesktop.portal.OpenURI",
                                  t.is_url ? "OpenURI" : "OpenFile", args, sender, request,
                                  error_name, error_text);
    if (error_name == "org.freedesktop.DBus.Error.ServiceUnknown")
    {
        TRACE("no portal on the bus, the sandbox's own applications\n");
        return ERROR_SUCCESS;
    }
    if (error_name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        error_name == "org.freedesktop.DBus.Error.UnknownInterface" ||
        error_name == "org.freedesktop.DBus.Error.UnknownObject")
        return ERROR_NO_ASSOCIATION;
    if (error != ERROR_SUCCESS)
        return error;
    if (request.empty())
        return ERROR_DDE_FAIL;
    TRACE("waiting for the response of %s from %s\n", debugstr_w(from_unix(request).c_str()),
          sender.c_str());
    dbus::signal_seen response;
    if ((error = dbus::wait_for_signal(bus, sender, request, response)) != ERROR_SUCCESS)
        return error;
    TRACE("response %u\n", response.has_number ? (unsigned int)response.number : 2u);
    if ((error = error_for_response(response.has_number ? response.number : 2)) != ERROR_SUCCESS)
        return error;
    *process = done.release();
    opened = true;
    return ERROR_SUCCESS;
}

} // namespace

DWORD open_document(const request &req, const target &t, process_object **process)
{
    if (in_sandbox())
    {
        if (req.info->fMask & SEE_MASK_CLASSNAME)
            TRACE("in a sandbox: the portal chooses the application, not the class\n");
        bool opened = false;
        if (DWORD error = open_through_portal(t, opened, process))
            return error;
        if (opened)
            return ERROR_SUCCESS;
    }
    return open_with_association(req, t, process);
}

} // namespace kelp::posix::shell
