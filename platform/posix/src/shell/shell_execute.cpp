/*
 * ShellExecuteExW with the verb "open". lpFile names a URL (a scheme of two or more
 * characters and a colon; one letter and a colon is a drive), a path (absolute, or relative
 * to lpDirectory, else to the current directory) or a bare program name found on the Unix
 * PATH. An executable file (an ELF image or a "#!" script with an execute bit) is run
 * directly with lpParameters split as the Windows C runtime splits a command line; anything
 * else is opened with the application associated with its type.
 */
#include "shell.h"
#include "../xdg/program_path.h"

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
constexpr UINT_PTR se_err_oom = 8;
constexpr UINT_PTR se_err_noassoc = 31;

HINSTANCE instance_value(UINT_PTR value)
{
    return (HINSTANCE)value; // NOLINT(performance-no-int-to-ptr)
}

HINSTANCE instance_for_error(DWORD error)
{
    if (error <= 32)
        return instance_value(error);
    return instance_value(error == ERROR_OUTOFMEMORY ? se_err_oom : se_err_noassoc);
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

bool is_dos_absolute(const WCHAR *s)
{
    return s[0] == '\\' || s[0] == '/' || (is_ascii_alpha(s[0]) && s[1] == ':');
}

bool is_bare_name(const WCHAR *s)
{
    return !is_dos_absolute(s) && !wcschr(s, u'\\') && !wcschr(s, u'/');
}

/* A name that does not exist: its directory is missing (3) or only the file (2). */
DWORD missing_error(const std::string &path)
{
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? std::string(".") : parent.substr(0, slash ? slash : 1);
    struct stat st;
    if (resolve_case(parent) && stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

DWORD resolve_directory(LPCWSTR directory, std::string &unix_dir)
{
    if (!directory || !*directory)
        return ERROR_SUCCESS;
    struct stat st;
    if (!dos_to_unix_path(directory, unix_dir) || !resolve_case(unix_dir) ||
        stat(unix_dir.c_str(), &st) != 0)
        return ERROR_PATH_NOT_FOUND;
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_DIRECTORY;
}

DWORD resolve_target(const SHELLEXECUTEINFOW *info, target &t)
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
        if (stat(t.path.c_str(), &t.st) != 0)
            return missing_error(t.path);
        return ERROR_SUCCESS;
    }

    std::u16string dos = file;
    if (!is_dos_absolute(file) && info->lpDirectory && *info->lpDirectory)
        dos = std::u16string(info->lpDirectory) + u"\\" + dos;
    if (!dos_to_unix_path(dos.c_str(), t.path))
        return ERROR_PATH_NOT_FOUND;
    if (resolve_case(t.path) && stat(t.path.c_str(), &t.st) == 0)
        return ERROR_SUCCESS;
    if (is_bare_name(file))
    {
        std::string found = xdg::find_program(to_unix(file), xdg::unix_search_path());
        if (!found.empty() && stat(found.c_str(), &t.st) == 0)
        {
            t.path = found;
            return ERROR_SUCCESS;
        }
    }
    return missing_error(t.path);
}

/* What the host runs itself: an ELF image or a "#!" script that has an execute bit. A file
 * we may execute but not read is taken as a program too. */
bool is_program(const target &t)
{
    if (t.is_url || !S_ISREG(t.st.st_mode) || access(t.path.c_str(), X_OK) != 0)
        return false;
    int fd = open(t.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return true;
    char magic[4];
    ssize_t got = read(fd, magic, sizeof(magic));
    close(fd);
    return (got == 4 && memcmp(magic, "\177ELF", 4) == 0) ||
           (got >= 2 && magic[0] == '#' && magic[1] == '!');
}

BOOL run_program(const request &req, const target &t, process_object **process)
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
    return spawn_process(spawn, process);
}

} // namespace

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
    TRACE("mask 0x%x verb %s file %s parameters %s directory %s show %d class %s\n",
          (unsigned int)info->fMask, debugstr_w(info->lpVerb), debugstr_w(info->lpFile),
          debugstr_w(info->lpParameters), debugstr_w(info->lpDirectory), info->nShow,
          debugstr_w(info->fMask & SEE_MASK_CLASSNAME ? info->lpClass : nullptr));

    DWORD error = ERROR_SUCCESS;
    shell::request req{info, std::string(), !(info->fMask & SEE_MASK_NO_CONSOLE)};
    shell::target t;
    process_object *process = nullptr;
    if (!shell::is_open_verb(info->lpVerb))
        error = ERROR_NO_ASSOCIATION;
    else if ((error = shell::resolve_directory(info->lpDirectory, req.directory)) ==
                 ERROR_SUCCESS &&
             (error = shell::resolve_target(info, t)) == ERROR_SUCCESS)
    {
        BOOL started = !(info->fMask & SEE_MASK_CLASSNAME) && shell::is_program(t)
                           ? shell::run_program(req, t, &process)
                           : shell::open_with_association(req, t, &process);
        if (!started)
            error = GetLastError();
    }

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
