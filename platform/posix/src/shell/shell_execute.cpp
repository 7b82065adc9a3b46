/*
 * ShellExecuteExW with the verb "open". lpFile names a URL (a scheme of two or more
 * characters and a colon; one letter and a colon is a drive), a path (absolute, or relative
 * to lpDirectory, else to the current directory) or a bare program name found on the Unix
 * PATH. An executable file (an ELF image or a "#!" script with an execute bit) is run
 * directly with lpParameters split as the Windows C runtime splits a command line; anything
 * else is opened with the application associated with its type. A \\?\unix name means its
 * Unix file exactly; other names are matched ignoring case, as the file services match them.
 */
#include "shell.h"
#include "files/files.h"

#include <kelp/debug.h>

#include <fcntl.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(shell);

namespace kelp::posix::shell
{
namespace
{

/* hInstApp: a value above 32 on success, else the SE_ERR_* code Windows reports. It is a
 * number dressed as a handle, hence the casts. */
constexpr UINT_PTR instance_success = 33;

HINSTANCE instance_value(UINT_PTR value)
{
    return (HINSTANCE)value; // NOLINT(performance-no-int-to-ptr)
}

WCHAR ascii_lower(WCHAR c)
{
    return c >= 'A' && c <= 'Z' ? (WCHAR)(c + ('a' - 'A')) : c;
}

bool is_open_verb(LPCWSTR verb)
{
    static const WCHAR open[] = u"open";
    if (!verb || !*verb)
        return true;
    for (size_t i = 0; i < 5; i++)
        if (ascii_lower(verb[i]) != open[i])
            return false;
    return true;
}

bool is_ascii_alpha(WCHAR c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* RFC 3986 scheme: a letter, then letters, digits, '+', '-' and '.'. Length 0 if none. */
size_t url_scheme_length(const WCHAR *s)
{
    if (!is_ascii_alpha(s[0]))
        return 0;
    size_t i = 1;
    while (is_ascii_alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' ||
           s[i] == '.')
        i++;
    return s[i] == ':' && i >= 2 ? i : 0;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* file:/p, file:///p and file://localhost/p name the local file /p (percent-decoded); a
 * file URL on another host names nothing here. */
bool file_url_path(const std::string &url, std::string &path)
{
    std::string rest = url.substr(5);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.compare(0, 2, "//") == 0)
    {
        size_t slash = rest.find('/', 2);
        std::string host = rest.substr(2, slash == std::string::npos ? slash : slash - 2);
        if (!host.empty() && host != "localhost")
            return false;
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    if (rest.empty() || rest[0] != '/')
        return false;
    path.clear();
    for (size_t i = 0; i < rest.size(); i++)
    {
        int hi, lo;
        if (rest[i] == '%' && i + 2 < rest.size() && (hi = hex_value(rest[i + 1])) >= 0 &&
            (lo = hex_value(rest[i + 2])) >= 0)
        {
            char c = (char)(hi * 16 + lo);
            if (!c)
                return false;
            path += c;
            i += 2;
        }
        else
            path += rest[i];
    }
    return true;
}

/* A name that the search along PATH may find: no directory and no drive in it. */
bool is_bare_name(const WCHAR *s)
{
    return !(is_ascii_alpha(s[0]) && s[1] == ':') && !wcschr(s, u'\\') && !wcschr(s, u'/');
}

DWORD resolve_directory(LPCWSTR directory, std::string &unix_dir)
{
    if (!directory || !*directory)
        return ERROR_SUCCESS;
    struct stat st;
    DWORD error = locate_file(directory, unix_dir, st);
    if (error == ERROR_FILE_NOT_FOUND)
        return ERROR_PATH_NOT_FOUND;
    if (error != ERROR_SUCCESS)
        return error;
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_DIRECTORY;
}

/* `directory`: lpDirectory as resolve_directory found it, or empty. */
DWORD resolve_target(const SHELLEXECUTEINFOW *info, const std::string &directory, target &t)
{
    LPCWSTR file = info->lpFile;
    if (!file || !*file)
        return ERROR_FILE_NOT_FOUND;
    if (url_scheme_length(file))
    {
        std::string url = to_unix(file);
        size_t scheme_len = url_scheme_length(file);
        std::string scheme = url.substr(0, scheme_len);
        for (char &c : scheme)
            c = (char)(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        if (scheme != "file")
        {
            t.is_url = true;
            t.url = url;
            t.scheme = scheme;
            return ERROR_SUCCESS;
        }
        if (!file_url_path(url, t.path))
            return ERROR_FILE_NOT_FOUND;
        return stat_exact(t.path, t.st);
    }

    DWORD error = locate_file(file, t.path, t.st, directory);
    if (error == ERROR_SUCCESS)
        return ERROR_SUCCESS;
    if (is_bare_name(file))
    {
        std::string found = find_program(to_unix(file), unix_search_path());
        if (!found.empty() && stat(found.c_str(), &t.st) == 0)
        {
            t.path = found;
            return ERROR_SUCCESS;
        }
    }
    return error;
}

enum class file_kind
{
    document,
    program, /* the host runs it itself */
    refused  /* a program that we may not run */
};

/* A program is an ELF image or a "#!" script that has an execute bit; a file we may execute
 * but not read is taken as one too. One with an execute bit that is not ours (or on a file
 * system that forbids execution) stays a program that we may not run, rather than becoming
 * a document. */
file_kind kind_of(const target &t)
{
    if (t.is_url || !S_ISREG(t.st.st_mode) || !(t.st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        return file_kind::document;
    bool may_execute = access(t.path.c_str(), X_OK) == 0;
    file_kind program = may_execute ? file_kind::program : file_kind::refused;
    file_format format;
    if (read_file_format(AT_FDCWD, t.path.c_str(), format))
        return program;
    return format.elf || format.script ? program : file_kind::document;
}

DWORD run_program(const request &req, const target &t, process_object **process)
{
    spawn_request spawn;
    spawn.path = t.path;
    spawn.argv.push_back(t.path);
    if (req.info->lpParameters)
        for (const std::u16string &arg : split_parameters(req.info->lpParameters))
            spawn.argv.push_back(to_unix(arg));
    spawn.directory = req.directory;
    spawn.new_session = req.own_console;
    trace_exec(__func__, spawn.argv);
    return spawn_program(req, spawn, false, process);
}

} // namespace

HINSTANCE instance_for_error(DWORD error)
{
    constexpr UINT_PTR se_err_oom = 8, se_err_bad_format = 11, se_err_share = 26,
                       se_err_ddefail = 29, se_err_noassoc = 31, se_err_dllnotfound = 32;
    switch (error)
    {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return instance_value(se_err_oom);
    case ERROR_BAD_FORMAT:
    case ERROR_BAD_EXE_FORMAT:
        return instance_value(se_err_bad_format);
    case ERROR_SHARING_VIOLATION:
        return instance_value(se_err_share);
    case ERROR_DDE_FAIL: /* the request did not reach the application over the bus */
        return instance_value(se_err_ddefail);
    case ERROR_DLL_NOT_FOUND:
        return instance_value(se_err_dllnotfound);
    case ERROR_NO_ASSOCIATION:
        return instance_value(se_err_noassoc);
    default:
        /* 2, 3 and 5 are their own SE_ERR_FNF, SE_ERR_PNF and SE_ERR_ACCESSDENIED; other small
         * codes keep the old convention of the error itself. */
        return instance_value(error <= 32 ? error : se_err_noassoc);
    }
}

DWORD spawn_program(const request &req, spawn_request &spawn, bool in_our_terminal,
                    process_object **process)
{
    bool kept = (req.info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0;
    spawn.held = kept;
    if (DWORD error = spawn_process(spawn, process))
        return error;
    if (kept)
        hold_until_used(**process);
    /* A program that works in our terminal has it until it is done: were the caller to go on
     * (and its shell to take the terminal back), the two would fight over the keyboard and the
     * program would be stopped as soon as it read. A caller that waits by itself gets the
     * handle as usual. */
    if (in_our_terminal && !(req.info->fMask & SEE_MASK_NOCLOSEPROCESS))
    {
        TRACE("waiting for the program in this terminal\n");
        WaitForSingleObject((HANDLE) static_cast<object *>(*process), INFINITE);
    }
    return ERROR_SUCCESS;
}

void trace_exec(const char *function, const std::vector<std::string> &argv)
{
    if (!TRACE_ON(shell))
        return;
    /* One record, written in pieces so that no argument is cut by a fixed buffer. */
    kelp_dbg_log(__KELP_DBCL_TRACE, &__kelp_dbch_shell, function, "exec");
    for (const std::string &arg : argv)
        kelp_dbg_printf(" %s", debugstr_w(from_unix(arg).c_str()));
    kelp_dbg_printf("\n");
}

} // namespace kelp::posix::shell

using namespace kelp::posix;

namespace kelp::posix::unguarded
{

/* The request's work: its error, and the process it started in *process. Nothing allocates
 * once a program runs, so a shortage never leaves one behind without its handle. */
DWORD ShellExecuteExW(LPSHELLEXECUTEINFOW info, process_object **process)
{
    TRACE("mask 0x%x verb %s file %s parameters %s directory %s show %d class %s\n",
          (unsigned int)info->fMask, debugstr_w(info->lpVerb), debugstr_w(info->lpFile),
          debugstr_w(info->lpParameters), debugstr_w(info->lpDirectory), info->nShow,
          debugstr_w(info->fMask & SEE_MASK_CLASSNAME ? info->lpClass : nullptr));

    DWORD error = ERROR_SUCCESS;
    shell::request req{info, std::string(), !(info->fMask & SEE_MASK_NO_CONSOLE)};
    shell::target t;
    if (!shell::is_open_verb(info->lpVerb))
        error = ERROR_NO_ASSOCIATION;
    else if ((error = shell::resolve_directory(info->lpDirectory, req.directory)) ==
                 ERROR_SUCCESS &&
             (error = shell::resolve_target(info, req.directory, t)) == ERROR_FILE_NOT_FOUND &&
             shell::is_command_interpreter(info->lpFile))
        error = shell::run_command_interpreter(req, process);
    else if (error == ERROR_SUCCESS)
    {
        shell::file_kind kind =
            info->fMask & SEE_MASK_CLASSNAME ? shell::file_kind::document : shell::kind_of(t);
        if (kind == shell::file_kind::refused)
            error = ERROR_ACCESS_DENIED;
        else
            error = kind == shell::file_kind::program ? shell::run_program(req, t, process)
                                                      : shell::open_document(req, t, process);
    }
    return error;
}

} // namespace kelp::posix::unguarded

BOOL WINAPI ShellExecuteExW(LPSHELLEXECUTEINFOW info)
{
    /* A record of another size may be shorter than ours: none of its fields are read. */
    if (!info || info->cbSize != sizeof(*info))
    {
        if (info)
            info->hInstApp = shell::instance_for_error(ERROR_INVALID_PARAMETER);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    process_object *process = nullptr;
    DWORD error = guarded<DWORD>(ERROR_NOT_ENOUGH_MEMORY,
                                 [&] { return unguarded::ShellExecuteExW(info, &process); });

    info->hProcess = nullptr;
    if (error != ERROR_SUCCESS)
    {
        TRACE("failed, error %u\n", (unsigned int)error);
        info->hInstApp = shell::instance_for_error(error);
        SetLastError(error);
        return FALSE;
    }
    info->hInstApp = shell::instance_value(shell::instance_success);
    HANDLE handle = (HANDLE) static_cast<object *>(process);
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
        info->hProcess = handle;
    else
        CloseHandle(handle);
    return TRUE;
}
