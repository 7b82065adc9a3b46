/*
 * Opening a document or URL with its associated application, the freedesktop way: the MIME
 * type from the shared-mime-info database (x-scheme-handler/<scheme> for a URL), the
 * application from the mimeapps.list files and the installed desktop entries, its Exec line
 * expanded into an argv that is executed without a shell. SEE_MASK_CLASSNAME names the
 * application (a desktop file id) or the type (a MIME type) directly.
 */
#include "shell.h"
#include "files/files.h"
#include "xdg/base_dirs.h"
#include "xdg/key_file.h"
#include "xdg/mime_database.h"
#include "xdg/mimeapps.h"
#include "xdg/terminal.h"

#include <kelp/debug.h>

#include <memory>
#include <mutex>

KELP_DEFAULT_DEBUG_CHANNEL(shell);

namespace kelp::posix::shell
{
namespace
{

const char *debug_unix(const std::string &s)
{
    return debugstr_w(from_unix(s).c_str());
}

/* Held while a request uses the database below, which another thread's request may replace
 * and whose content rules are read on first use. */
std::mutex database_lock;

/* The MIME database of the folders `mime_dirs`, read once for the process and kept: its
 * mime.cache stays mapped until the process ends, rather than being unmapped by a system call
 * at the end of every request, and a retry of the request (another suffix of PATHEXT) finds it
 * read. Other folders, as another environment names them, are read anew. The caller holds
 * database_lock. */
const xdg::mime_database &database_of(std::vector<std::string> mime_dirs)
{
    struct read_database
    {
        std::vector<std::string> dirs;
        xdg::mime_database db;
    };
    static std::unique_ptr<read_database> read;
    if (read && read->dirs == mime_dirs)
        return read->db;
    auto next = std::make_unique<read_database>();
    next->dirs = mime_dirs;
    next->db.load(std::move(mime_dirs));
    read = std::move(next);
    return read->db;
}

/* The application for the request: the one lpClass names, or the one for the type. */
bool choose_application(const request &req, const target &t, const xdg::base_dirs &dirs,
                        xdg::application_index &index, xdg::association &app)
{
    LPCWSTR cls = req.info->fMask & SEE_MASK_CLASSNAME ? req.info->lpClass : nullptr;
    std::string type;
    if (cls && *cls)
    {
        std::string name = to_unix(cls);
        if (name.find('/') == std::string::npos || xdg::ends_with(name, ".desktop"))
        {
            app.id = xdg::ends_with(name, ".desktop") ? name : name + ".desktop";
            app.entry = index.find(app.id);
            app.source = "the class";
            return app.entry != nullptr;
        }
        type = name;
    }
    /* A URL's type needs no database, unless the class names a type that may be an alias. */
    std::lock_guard<std::mutex> hold(database_lock);
    xdg::mime_database none;
    const xdg::mime_database &db =
        !t.is_url || !type.empty() ? database_of(dirs.data_paths("/mime")) : none;
    if (type.empty())
        type = t.is_url ? "x-scheme-handler/" + t.scheme : xdg::type_of_file(db, t.path, t.st);
    TRACE("type %s\n", debug_unix(type));
    xdg::mimeapps_files lists(dirs);
    return xdg::find_application(db.with_parents(type), lists, index, app, &db);
}

} // namespace

DWORD open_with_association(const request &req, const target &t, process_object **process)
{
    xdg::base_dirs dirs = xdg::base_dirs::from_environment();
    xdg::application_index index(dirs.data_paths("/applications"), unix_search_path(),
                                 dirs.cache_home);
    const std::string &search_path = index.search_path();
    xdg::association app;
    std::vector<std::string> argv;
    bool chosen = choose_application(req, t, dirs, index, app), opened = false;
    for (const std::string &read : index.reads())
        TRACE("read %s\n", debug_unix(read));
    if (DWORD error = chosen ? open_over_bus(req, t, app, opened, process) : ERROR_SUCCESS)
        return error;
    if (opened)
        return ERROR_SUCCESS;
    if (!chosen || !xdg::expand_exec(*app.entry, t.is_url ? t.url : t.path, argv))
    {
        TRACE("no application\n");
        return ERROR_NO_ASSOCIATION;
    }
    TRACE("application %s from %s\n", debug_unix(app.id), debug_unix(app.source));

    spawn_request spawn;
    spawn.new_session = req.own_console;
    bool takes_our_terminal = false, in_emulator = false;
    relay_listener relay;
    if (app.entry->terminal)
    {
        /* Without a display, or without an emulator, the program gets start's terminal. */
        in_emulator = xdg::display_available() && terminal_command(req, argv, search_path, relay);
        if (!in_emulator)
            spawn.new_session = false, takes_our_terminal = true;
    }
    /* The program was found when the entry was checked; an emulator that runs it was not. */
    const std::string &program = app.entry->program;
    spawn.path = in_emulator || program.empty() ? find_program(argv[0], search_path) : program;
    if (spawn.path.empty())
        return ERROR_FILE_NOT_FOUND;
    spawn.argv = std::move(argv);
    spawn.directory = req.directory.empty() ? app.entry->working_dir : req.directory;
    trace_exec(__func__, spawn.argv);
    if (DWORD error = spawn_program(req, spawn, takes_our_terminal, process))
        return error;
    return connect_relay(relay, process);
}

} // namespace kelp::posix::shell
