/*
 * start: starts a program, or opens a document in the program normally used for files with
 * its suffix.
 *
 * The command line fills one launch request (opts). The target is resolved along PATH and
 * PATHEXT, or translated from an absolute Unix name after /unix. An executable is created
 * directly, so that title, show state, priority, console and machine type take effect; any
 * other target goes to shell execution, which is retried with each suffix of PATHEXT.
 *
 * Exit codes: 0 once the program is started (no wait); the program's own exit code after
 * /wait, /w or /exec; 1 after /? and after every failure message. wmain never returns: each
 * road ends in ExitProcess. Messages go to standard output, diagnostics (channel "start")
 * to standard error. Apart from conversion buffers nothing is freed: the process lives for
 * one launch.
 */
#include <windows.h>
#include <shellapi.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <kelp/debug.h>

#include "messages.h"
#include "start.h"

KELP_DEFAULT_DEBUG_CHANNEL(start);

/* Older Windows headers lack it. */
#ifndef PROC_THREAD_ATTRIBUTE_MACHINE_TYPE
#define PROC_THREAD_ATTRIBUTE_MACHINE_TYPE 0x00020019
#endif

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

/* The records are handed to the system as they are; their sizes are part of the ABI. */
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW size");
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW size");
static_assert(sizeof(STARTUPINFOEXW) == 112, "STARTUPINFOEXW size");
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144,
              "JOBOBJECT_EXTENDED_LIMIT_INFORMATION size");

/* The launch request: filled once by parse_command_line, read by every later stage. */
static struct
{
    SHELLEXECUTEINFOW sei; /* shell execution's request; direct creation reads it too */
    WCHAR *title;          /* console title of a directly created program, or NULL */
    DWORD creation_flags;  /* for direct creation only */
    USHORT machine;        /* machine type forced on a directly created program, or 0 */
    BOOL cp_inherit;       /* a directly created program inherits inheritable handles */
} opts;

/* The main thread of a directly created program that is to be waited for: it is created
 * suspended and resumed once it is in its job, so that it never runs outside it. */
static HANDLE suspended_thread;

/* ---- Messages and exits ---------------------------------------------------------------- */

/* To a console in its own character set; to a file or pipe in the OEM code page. */
static void output(const WCHAR *message)
{
    DWORD count, wlen = (DWORD)wcslen(message);
    char *mesA;
    int len;

    if (!wlen)
        return;
    if (WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), message, wlen, &count, NULL))
        return;
    len = WideCharToMultiByte(GetOEMCP(), 0, message, wlen, NULL, 0, NULL, NULL);
    if (len <= 0 || !(mesA = (char *)malloc(len)))
        return;
    WideCharToMultiByte(GetOEMCP(), 0, message, wlen, mesA, len, NULL, NULL);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), mesA, len, &count, NULL);
    free(mesA);
}

/* The catalogue's message number which, in the thread's language, cut to fit. A message that
 * the catalogue lacks is empty, and FALSE leaves the loader's error as the last error: the
 * exit that asked writes the record, under its own name. */
static BOOL load_message(int which, WCHAR *msg, int size)
{
    if (LoadStringW(GetModuleHandleW(NULL), which, msg, size))
        return TRUE;
    msg[0] = 0;
    return FALSE;
}

[[noreturn]] static void fatal_string(int which)
{
    WCHAR msg[2048];

    if (!load_message(which, msg, ARRAY_SIZE(msg)))
        ERR("LoadString failed, error %ld\n", (long)GetLastError());
    output(msg);
    ExitProcess(1);
}

/* msg, ": ", then the system's text for error_code with filename as its insert. */
[[noreturn]] static void fatal_error(const WCHAR *msg, DWORD error_code, const WCHAR *filename)
{
    DWORD_PTR args[1] = {(DWORD_PTR)filename};
    WCHAR *lpMsgBuf;

    output(msg);
    output(TEXT(": "));
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       NULL, error_code, 0, (WCHAR *)&lpMsgBuf, 0, (va_list *)args))
    {
        output(lpMsgBuf);
        LocalFree(lpMsgBuf);
        output(TEXT("\n"));
    }
    else
        ERR("FormatMessage failed\n");
    ExitProcess(1);
}

[[noreturn]] static void fatal_string_error(int which, DWORD error_code, const WCHAR *filename)
{
    WCHAR msg[2048];

    if (!load_message(which, msg, ARRAY_SIZE(msg)))
        ERR("LoadString failed, error %ld\n", (long)GetLastError());
    fatal_error(msg, error_code, filename);
}

[[noreturn]] static void usage(void)
{
    fatal_string(IDS_USAGE);
}

/* ---- Command line ---------------------------------------------------------------------- */

/*
 * Quoting by the inverse of the Windows C runtime's argument rules: an argument that is
 * empty or holds a blank is put in double quotes; a run of n backslashes before a double
 * quote becomes 2n + 1 backslashes and the quote; a run of n backslashes that ends a quoted
 * argument becomes 2n; every other backslash stays single. Twice the length plus two quotes
 * and a separator per argument bound the result, so one block suffices.
 */
WCHAR *build_command_line(const WCHAR *const *wargv)
{
    const WCHAR *const *arg;
    size_t len = 1;
    WCHAR *ret, *p;

    for (arg = wargv; *arg; arg++)
        len += 2 * wcslen(*arg) + 3;
    if (!(ret = (WCHAR *)malloc(len * sizeof(WCHAR))))
        return NULL;
    p = ret;
    for (arg = wargv; *arg; arg++)
    {
        const WCHAR *a = *arg;
        BOOL has_space = !*a || wcspbrk(a, TEXT(" \t"));
        BOOL has_quote = wcschr(a, '"') != NULL;

        if (!has_space && !has_quote)
        {
            wcscpy(p, a);
            p += wcslen(a);
        }
        else
        {
            size_t bcount = 0, n;

            if (has_space)
                *p++ = '"';
            for (; *a; a++)
            {
                if (*a == '\\')
                {
                    *p++ = '\\';
                    bcount++;
                }
                else if (*a == '"')
                {
                    for (n = 0; n < bcount + 1; n++)
                        *p++ = '\\';
                    *p++ = '"';
                    bcount = 0;
                }
                else
                {
                    *p++ = *a;
                    bcount = 0;
                }
            }
            if (has_space)
            {
                for (n = 0; n < bcount; n++)
                    *p++ = '\\';
                *p++ = '"';
            }
        }
        *p++ = ' ';
    }
    if (p > ret)
        p--; /* the last separator */
    *p = 0;
    return ret;
}

static BOOL is_option(const WCHAR *arg, const WCHAR *opt)
{
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, arg, -1, opt, -1) == CSTR_EQUAL;
}

/* An option followed by its value: on a match *pos moves to the value. */
static BOOL is_option_with_arg(WCHAR *argv[], int *pos, const WCHAR *opt)
{
    if (!is_option(argv[*pos], opt))
        return FALSE;
    if (argv[++*pos])
        return TRUE;
    ERR("missing argument for %s\n", debugstr_w(opt));
    usage();
}

/* The argument less every double quote; it begins with one, so its length is room enough. */
static WCHAR *parse_title(const WCHAR *arg)
{
    WCHAR *title = (WCHAR *)malloc(wcslen(arg) * sizeof(WCHAR)), *p = title;

    if (!title)
        fatal_string_error(IDS_LAUNCH_FAILED, ERROR_OUTOFMEMORY, arg);
    for (; *arg; arg++)
        if (*arg != '"')
            *p++ = *arg;
    *p = 0;
    return title;
}

/* ---- Program search -------------------------------------------------------------------- */

/*
 * Every block of the search is sized to what it holds, so that each entry, stem and candidate
 * that the file services can name is tried. A name that a fixed array cut off would not be
 * found here, and shell execution would then start it without the title, priority and console
 * that were asked for. A shortage of memory ends the process, for the same reason.
 */

/* The first size, in characters, of the blocks that full forms are read into: room for nearly
 * every value at once. Each reading costs the whole work again (the current directory of a
 * relative entry); only a longer value is read twice. */
static const size_t first_size = 1024;
/* Variables are read into room for the longest value Windows lets a variable have, so that
 * the Windows view of a long PATH (each entry translated) is made once; only the characters
 * written are touched. */
static const size_t first_variable_size = 32767;

/* *buffer made to hold at least `need` characters, its text kept. */
static void reserve(WCHAR **buffer, size_t *size, size_t need, const WCHAR *target)
{
    WCHAR *grown;

    if (need <= *size)
        return;
    if (!(grown = (WCHAR *)realloc(*buffer, need * sizeof(WCHAR))))
        fatal_string_error(IDS_LAUNCH_FAILED, ERROR_OUTOFMEMORY, target);
    *buffer = grown;
    *size = need;
}

/* The value of the variable `name` after `prefix`, in a new block; NULL when it is not set or
 * is empty. */
static WCHAR *get_variable(const WCHAR *prefix, const WCHAR *name, const WCHAR *target)
{
    size_t prefix_len = wcslen(prefix), size = 0;
    WCHAR *value = NULL;
    DWORD len;

    /* A result of the block's size or more is the size the value needs now. */
    reserve(&value, &size, prefix_len + first_variable_size, target);
    while ((len = GetEnvironmentVariableW(name, value + prefix_len, (DWORD)(size - prefix_len))) &&
           prefix_len + len >= size)
        reserve(&value, &size, prefix_len + len, target);
    if (!len)
    {
        free(value);
        return NULL;
    }
    memcpy(value, prefix, prefix_len * sizeof(WCHAR));
    return value;
}

/* The full form of `name` in *buffer, with `room` characters to spare after it: its length,
 * or 0 when the name has none. */
static DWORD get_full_path(const WCHAR *name, WCHAR **buffer, size_t *size, size_t room,
                           const WCHAR *target)
{
    DWORD len;

    /* A result of the block's size or more is the size the full form needs. */
    reserve(buffer, size, first_size + room, target);
    while ((len = GetFullPathNameW(name, (DWORD)*size, *buffer, NULL)) && len >= *size)
        reserve(buffer, size, len + room, target);
    if (len)
        reserve(buffer, size, len + 1 + room, target);
    return len;
}

/* The length of the longest element of the suffix list, and at least that of ".*". */
static size_t longest_suffix(const WCHAR *pathext)
{
    size_t longest = 2, len;
    const WCHAR *end;

    for (;; pathext = end + 1)
    {
        end = wcschr(pathext, ';');
        len = end ? (size_t)(end - pathext) : wcslen(pathext);
        if (len > longest)
            longest = len;
        if (!end)
            return longest;
    }
}

/*
 * Splits the next entry off the search list, in place: it ends at the first semicolon outside
 * double quotes, or with the list. *pathposn moves past it, to NULL after the last entry. A
 * closing double quote is dropped; an opening one stays, for the full form to skip.
 */
static WCHAR *next_entry(WCHAR **pathposn)
{
    WCHAR *entry = *pathposn, *end;
    BOOL inside_quotes = FALSE;

    for (end = entry; *end && (*end != ';' || inside_quotes); end++)
        if (*end == '"')
            inside_quotes = !inside_quotes;
    *pathposn = NULL;
    if (*end)
    {
        *end = 0;
        *pathposn = end + 1;
    }
    if (end > entry && end[-1] == '"')
        end[-1] = 0;
    return entry;
}

/*
 * The candidate of an entry in *candidate: the entry's full form (the entry itself where it
 * has none, as an empty entry has none), a backslash unless that ends in one, and the stem,
 * with `room` characters to spare for a suffix. Its end, where the suffixes go.
 */
static WCHAR *candidate_in(const WCHAR *entry, const WCHAR *stem, size_t stem_len,
                           WCHAR **candidate, size_t *size, size_t room, const WCHAR *target)
{
    size_t len = get_full_path(entry[0] == '"' ? entry + 1 : entry, candidate, size,
                               1 + stem_len + room, target);
    WCHAR *pos;

    if (!len)
    {
        len = wcslen(entry);
        reserve(candidate, size, len + 2 + stem_len + room, target);
        memcpy(*candidate, entry, len * sizeof(WCHAR));
    }
    pos = *candidate + len;
    if (!len || pos[-1] != '\\')
        *pos++ = '\\';
    memcpy(pos, stem, (stem_len + 1) * sizeof(WCHAR));
    return pos + stem_len;
}

static BOOL exists(const WCHAR *name)
{
    return GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
}

/*
 * The candidates of one entry in their order: the name as given when it has a suffix of its
 * own; then, when anything in the directory begins with the stem (one wildcard lookup), the
 * name with each element of the suffix list written at pos. TRUE when one exists; the
 * candidate then holds it.
 */
static BOOL probe_candidate(WCHAR *candidate, WCHAR *pos, const WCHAR *pathext,
                            BOOL extensionsupplied)
{
    WIN32_FIND_DATAW finddata;
    const WCHAR *thisExt, *nextExt;
    size_t ext_len;
    HANDLE h;

    if (extensionsupplied && exists(candidate))
        return TRUE;
    wcscpy(pos, TEXT(".*"));
    if ((h = FindFirstFileW(candidate, &finddata)) == INVALID_HANDLE_VALUE)
        return FALSE;
    FindClose(h);
    for (thisExt = pathext;; thisExt = nextExt + 1)
    {
        nextExt = wcschr(thisExt, ';');
        ext_len = nextExt ? (size_t)(nextExt - thisExt) : wcslen(thisExt);
        memcpy(pos, thisExt, ext_len * sizeof(WCHAR));
        pos[ext_len] = 0;
        if (exists(candidate))
            return TRUE;
        if (!nextExt)
            return FALSE;
    }
}

BOOL search_path(const WCHAR *firstParam, WCHAR **full_path)
{
    static WCHAR current_directory_only[] = TEXT(".");
    static const WCHAR default_pathext[] = TEXT(".bat;.com;.cmd;.exe");
    WCHAR *pathtosearch = NULL, *list_block, *pathposn, *pathext, *stem = NULL, *lastSlash;
    WCHAR *candidate = NULL, *pos;
    const WCHAR *stemofsearch, *suffixes;
    size_t list_size = 0, candidate_size = 0, stem_len, room;
    BOOL extensionsupplied, found = FALSE;

    if (wcspbrk(firstParam, TEXT("/\\:")))
    {
        /* A name with a directory part is looked for in that directory alone. Without its
         * full form there is no directory to look in. */
        if (!get_full_path(firstParam, &pathtosearch, &list_size, 0, firstParam) ||
            !(lastSlash = wcsrchr(pathtosearch, '\\')))
        {
            free(pathtosearch);
            return FALSE;
        }
        extensionsupplied = wcschr(lastSlash, '.') != NULL;
        if (!(stem = _wcsdup(lastSlash + 1)))
            fatal_string_error(IDS_LAUNCH_FAILED, ERROR_OUTOFMEMORY, firstParam);
        lastSlash[1] = 0;
        stemofsearch = stem;
        list_block = pathtosearch;
    }
    else
    {
        /* The current directory comes first. */
        list_block = pathtosearch = get_variable(TEXT(".;"), TEXT("PATH"), firstParam);
        if (!pathtosearch)
            pathtosearch = current_directory_only;
        extensionsupplied = wcschr(firstParam, '.') != NULL;
        stemofsearch = firstParam;
    }

    pathext = get_variable(TEXT(""), TEXT("PATHEXT"), firstParam);
    suffixes = pathext ? pathext : default_pathext;

    TRACE("Searching in '%s' for '%s'\n", debugstr_w(pathtosearch), debugstr_w(stemofsearch));

    stem_len = wcslen(stemofsearch);
    room = longest_suffix(suffixes);
    for (pathposn = pathtosearch; pathposn && !found;)
    {
        pos = candidate_in(next_entry(&pathposn), stemofsearch, stem_len, &candidate,
                           &candidate_size, room, firstParam);
        found = probe_candidate(candidate, pos, suffixes, extensionsupplied);
    }

    free(list_block);
    free(pathext);
    free(stem);
    if (!found)
    {
        free(candidate);
        return FALSE;
    }
    *full_path = candidate;
    return TRUE;
}

/* ---- Unix file names ------------------------------------------------------------------- */

/* The file layer's name for a Unix file: this prefix, then the absolute Unix path. */
static const WCHAR unix_prefix[] = TEXT("\\\\?\\unix");

/*
 * The DOS path of a Unix file (or directory), through the file's own final path. When no
 * DOS path can be had for it (the query fails or wants more room than the prefixed name
 * took), the prefixed Unix name itself is kept: it still names that very file, where a
 * truncated or partly overwritten buffer would name another one.
 */
static WCHAR *get_dos_filename(const WCHAR *unix_file)
{
    DWORD size = (DWORD)wcslen(unix_file) + 9, len;
    WCHAR *path = (WCHAR *)malloc(size * sizeof(WCHAR));
    HANDLE handle;

    if (!path)
        fatal_string_error(IDS_LAUNCH_FAILED, ERROR_OUTOFMEMORY, unix_file);
    wcscpy(path, unix_prefix);
    wcscat(path, unix_file);
    handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        fatal_string(IDS_NO_DOS_NAME);
    len = GetFinalPathNameByHandleW(handle, path, size, 0);
    CloseHandle(handle);
    if (!len || len >= size)
    {
        wcscpy(path, unix_prefix);
        wcscat(path, unix_file);
        return path;
    }
    /* \\?\X:... -> X:... */
    if (len > 6 && path[5] == ':')
        return path + 4;
    return path;
}

/*
 * The directory part of a path, without its last separator: "Z:\a\b.txt" -> "Z:\a",
 * "Z:\b.txt" -> "Z:". In a prefixed Unix name the separator is '/' and a backslash belongs
 * to a file name; there the root keeps its slash.
 */
static WCHAR *get_parent_dir(const WCHAR *path)
{
    const size_t prefix_len = ARRAY_SIZE(unix_prefix) - 1;
    BOOL unix_name = !wcsncmp(path, unix_prefix, prefix_len);
    const WCHAR *last_slash = wcsrchr(path, unix_name ? '/' : '\\');
    size_t len = last_slash ? (size_t)(last_slash - path) + 1 : 1;
    WCHAR *result;

    if (unix_name && len == prefix_len + 1)
        len++;
    if (!(result = (WCHAR *)malloc(len * sizeof(WCHAR))))
        fatal_string_error(IDS_LAUNCH_FAILED, ERROR_OUTOFMEMORY, path);
    memcpy(result, path, (len - 1) * sizeof(WCHAR));
    result[len - 1] = 0;
    return result;
}

/* ---- The request from the command line ------------------------------------------------- */

static const struct
{
    const WCHAR *name;
    USHORT machine;
} machines[] = {
    {TEXT("x86"), IMAGE_FILE_MACHINE_I386},
    {TEXT("amd64"), IMAGE_FILE_MACHINE_AMD64},
    {TEXT("arm"), IMAGE_FILE_MACHINE_ARMNT},
    {TEXT("arm64"), IMAGE_FILE_MACHINE_ARM64},
};

/* The options that add a bit to the creation flags and never take one away: several
 * priority classes given together all stay. */
static const struct
{
    const WCHAR *name;
    DWORD flag;
} creation_flag_options[] = {
    {TEXT("/low"), IDLE_PRIORITY_CLASS},
    {TEXT("/normal"), NORMAL_PRIORITY_CLASS},
    {TEXT("/high"), HIGH_PRIORITY_CLASS},
    {TEXT("/realtime"), REALTIME_PRIORITY_CLASS},
    {TEXT("/abovenormal"), ABOVE_NORMAL_PRIORITY_CLASS},
    {TEXT("/belownormal"), BELOW_NORMAL_PRIORITY_CLASS},
    {TEXT("/separate"), CREATE_SEPARATE_WOW_VDM},
    {TEXT("/shared"), CREATE_SHARED_WOW_VDM},
};

/* The request's defaults. The scan relies on title and directory starting null, and on the
 * console of its own that /b takes away. */
static void set_defaults(void)
{
    opts.sei.cbSize = sizeof(opts.sei);
    opts.sei.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_FLAG_DDEWAIT;
    opts.sei.lpVerb = TEXT("open");
    opts.sei.nShow = SW_SHOWNORMAL;
    opts.creation_flags = CREATE_NEW_CONSOLE;
}

/* The bit that the option adds to the creation flags, or 0 when it is none of those. */
static DWORD creation_flag(const WCHAR *arg)
{
    size_t f;

    for (f = 0; f < ARRAY_SIZE(creation_flag_options); f++)
        if (is_option(arg, creation_flag_options[f].name))
            return creation_flag_options[f].flag;
    return 0;
}

/* The machine type that a value of /machine names; any other value is refused. */
static USHORT machine_type(const WCHAR *value)
{
    size_t m;

    for (m = 0; m < ARRAY_SIZE(machines); m++)
        if (is_option(value, machines[m].name))
            return machines[m].machine;
    usage();
}

/* The file to start: a Unix file name translated, or the path the program search finds, or
 * else the name as given, for the later stages to try. */
static void resolve_target(const WCHAR *file, BOOL unix_names)
{
    WCHAR *fullpath;

    if (unix_names && file[0] == '/')
    {
        opts.sei.lpFile = get_dos_filename(file);
        if (!opts.sei.lpDirectory)
            opts.sei.lpDirectory = get_parent_dir(opts.sei.lpFile);
        /* Opened as Explorer would open it: shell execution may report trouble itself. */
        opts.sei.fMask &= ~SEE_MASK_FLAG_NO_UI;
    }
    else if (search_path(file, &fullpath))
        opts.sei.lpFile = fullpath;
    else
        opts.sei.lpFile = file;
}

/*
 * Options, at most one title, then the target and its own arguments. The options are tested
 * in this order, the first that matches deciding: /d and /i by their second letter alone,
 * every other one by its whole name in any case. The scan ends at the first argument that is
 * not an option (an empty one included), or at the target that /unix, /exec or /progIDOpen
 * names; a Unix file name is taken as one only after /unix or /progIDOpen.
 */
static void parse_command_line(int argc, WCHAR *argv[])
{
    BOOL unix_names = FALSE;
    const WCHAR *arg, *file;
    DWORD flag;
    int i;

    set_defaults();
    for (i = 1; i < argc; i++)
    {
        arg = argv[i];
        if (!opts.title && arg[0] == '"')
            opts.title = parse_title(arg);
        else if (arg[0] != '/')
            break;
        else if (arg[1] == 'd' || arg[1] == 'D')
        {
            /* The rest of the argument is the directory, or else the next argument. */
            if (!(opts.sei.lpDirectory = arg[2] ? arg + 2 : argv[++i]))
            {
                ERR("you must specify a directory path for the /d option\n");
                usage();
            }
        }
        else if (is_option(arg, TEXT("/b")))
            opts.creation_flags &= ~CREATE_NEW_CONSOLE;
        else if (arg[1] == 'i' || arg[1] == 'I')
            TRACE("/i is ignored\n");
        else if (is_option(arg, TEXT("/min")))
            opts.sei.nShow = SW_SHOWMINIMIZED;
        else if (is_option(arg, TEXT("/max")))
            opts.sei.nShow = SW_SHOWMAXIMIZED;
        else if ((flag = creation_flag(arg)))
            opts.creation_flags |= flag;
        else if (is_option(arg, TEXT("/w")) || is_option(arg, TEXT("/wait")))
            opts.sei.fMask |= SEE_MASK_NOCLOSEPROCESS;
        else if (is_option(arg, TEXT("/?")))
            usage();
        else if (is_option_with_arg(argv, &i, TEXT("/node")))
            TRACE("/node is ignored\n");
        else if (is_option_with_arg(argv, &i, TEXT("/affinity")))
            TRACE("/affinity is ignored\n");
        else if (is_option_with_arg(argv, &i, TEXT("/machine")))
            opts.machine = machine_type(argv[i]);
        else if (is_option_with_arg(argv, &i, TEXT("/unix")))
        {
            unix_names = TRUE;
            break;
        }
        else if (is_option(arg, TEXT("/exec")))
        {
            /* The internal road: share everything with the caller, and wait. */
            opts.creation_flags = 0;
            opts.sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NO_CONSOLE;
            opts.cp_inherit = TRUE;
            i++;
            break;
        }
        else if (is_option_with_arg(argv, &i, TEXT("/progIDOpen")))
        {
            opts.sei.lpClass = argv[i];
            opts.sei.fMask |= SEE_MASK_CLASSNAME;
            if (!argv[++i])
                usage();
            unix_names = TRUE;
            break;
        }
        else
        {
            ERR("Unknown option '%s'\n", debugstr_w(arg));
            usage();
        }
    }

    /* Everything after the target belongs to the target, whatever it looks like. */
    file = i < argc ? argv[i] : TEXT("cmd.exe");
    opts.sei.lpParameters = build_command_line(argv + (i < argc ? i + 1 : argc));
    /* Started without its arguments, the program would do something else than was asked. */
    if (!opts.sei.lpParameters)
        fatal_string_error(IDS_LAUNCH_FAILED, ERROR_OUTOFMEMORY, file);
    resolve_target(file, unix_names);
}

/* ---- Launch roads and the wait --------------------------------------------------------- */

[[noreturn]] static void wait_for_process(void)
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
    DWORD exitcode;
    HANDLE hJob;

    /* Shell execution may start nothing new (or hand back no handle): then there is no
     * exit code to pass on, and a defined failure beats an undefined one. */
    if (!opts.sei.hProcess)
        fatal_string_error(IDS_LAUNCH_FAILED, ERROR_INVALID_HANDLE, opts.sei.lpFile);

    /* Ctrl+C is meant for the program; start waits on for its exit code. */
    SetConsoleCtrlHandler(NULL, TRUE);

    /* Kill on close: if start goes, however it goes, the program goes with it. Processes the
     * program starts itself break away silently. */
    hJob = CreateJobObjectA(NULL, NULL);
    memset(&info, 0, sizeof(info));
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    SetInformationJobObject(hJob, JobObjectExtendedLimitInformation, &info, sizeof(info));
    AssignProcessToJobObject(hJob, opts.sei.hProcess);
    if (suspended_thread && ResumeThread(suspended_thread) == (DWORD)-1)
        fatal_string_error(IDS_LAUNCH_FAILED, GetLastError(), opts.sei.lpFile);

    if (WaitForSingleObject(opts.sei.hProcess, INFINITE) == WAIT_FAILED ||
        !GetExitCodeProcess(opts.sei.hProcess, &exitcode))
        fatal_string_error(IDS_LAUNCH_FAILED, GetLastError(), opts.sei.lpFile);
    ExitProcess(exitcode);
}

[[noreturn]] static void done(void)
{
    if (opts.sei.fMask & SEE_MASK_NOCLOSEPROCESS)
        wait_for_process();
    ExitProcess(0);
}

/* The file name is quoted whatever it holds, and the space stands even without parameters. */
static void create_process(void)
{
    const WCHAR *parameters = opts.sei.lpParameters ? opts.sei.lpParameters : TEXT("");
    PROCESS_INFORMATION process_information;
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    WCHAR *commandline;
    STARTUPINFOEXW si;
    SIZE_T size;
    size_t len;

    memset(&si, 0, sizeof(si));
    si.StartupInfo.cb = sizeof(si.StartupInfo);
    len = wcslen(opts.sei.lpFile) + 4 + wcslen(parameters);

    if (opts.machine)
    {
        size = 1024;
        if (!(list = (LPPROC_THREAD_ATTRIBUTE_LIST)malloc(size)))
            fatal_string_error(IDS_LAUNCH_FAILED, ERROR_OUTOFMEMORY, opts.sei.lpFile);
        InitializeProcThreadAttributeList(list, 1, 0, &size);
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &opts.machine,
                                  sizeof(opts.machine), NULL, NULL);
        si.lpAttributeList = list;
        si.StartupInfo.cb = sizeof(si);
        opts.creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    if (!(commandline = (WCHAR *)malloc(len * sizeof(WCHAR))))
        fatal_string_error(IDS_LAUNCH_FAILED, ERROR_OUTOFMEMORY, opts.sei.lpFile);
    wcscpy(commandline, TEXT("\""));
    wcscat(commandline, opts.sei.lpFile);
    wcscat(commandline, TEXT("\" "));
    wcscat(commandline, parameters);

    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = (WORD)opts.sei.nShow;
    si.StartupInfo.lpTitle = opts.title;

    /* A program to be waited for runs only once it is in its job (wait_for_process). */
    if (opts.sei.fMask & SEE_MASK_NOCLOSEPROCESS)
        opts.creation_flags |= CREATE_SUSPENDED;
    if (!CreateProcessW(opts.sei.lpFile, commandline, NULL, NULL, opts.cp_inherit,
                        opts.creation_flags, NULL, opts.sei.lpDirectory, &si.StartupInfo,
                        &process_information))
        fatal_string_error(IDS_LAUNCH_FAILED, GetLastError(), opts.sei.lpFile);
    opts.sei.hProcess = process_information.hProcess;
    if (opts.creation_flags & CREATE_SUSPENDED)
        suspended_thread = process_information.hThread;
}

/*
 * Shell execution, then the same request with each suffix of PATHEXT after the name. When all
 * of them fail, the message gives the reason of the first attempt, unless that reason was that
 * the target does not exist; then that of the last. A target that exists but cannot be opened
 * (no application for its type, access denied) would otherwise be reported by its suffixed
 * names, which as a rule do not exist: every such file would be called missing.
 */
static void shell_execute(void)
{
    const WCHAR *filename, *ext;
    DWORD size, filename_len, error;
    BOOL target_missing;
    WCHAR *env, *name;

    if (ShellExecuteExW(&opts.sei))
        return;
    /* Taken at once: the calls between the attempts leave errors of their own. */
    error = GetLastError();
    target_missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;

    filename = opts.sei.lpFile;
    if (!(size = GetEnvironmentVariableW(TEXT("PATHEXT"), NULL, 0)))
        fatal_string_error(IDS_LAUNCH_FAILED, GetLastError(), filename);
    if (!(env = (WCHAR *)malloc(size * sizeof(WCHAR))))
        fatal_string_error(IDS_LAUNCH_FAILED, ERROR_OUTOFMEMORY, filename);
    /* A value that changed in between is not read half: no retry then. */
    if (GetEnvironmentVariableW(TEXT("PATHEXT"), env, size) != size - 1)
        env[0] = 0;

    filename_len = (DWORD)wcslen(filename);
    if (!(name = (WCHAR *)malloc(((size_t)filename_len + size) * sizeof(WCHAR))))
        fatal_string_error(IDS_LAUNCH_FAILED, ERROR_OUTOFMEMORY, filename);
    memcpy(name, filename, filename_len * sizeof(WCHAR));
    opts.sei.lpFile = name;

    for (ext = env; *ext;)
    {
        const WCHAR *end = wcschr(ext, ';');
        size_t ext_len = end ? (size_t)(end - ext) : wcslen(ext);

        if (ext_len)
        {
            memcpy(name + filename_len, ext, ext_len * sizeof(WCHAR));
            name[filename_len + ext_len] = 0;
            if (ShellExecuteExW(&opts.sei))
                return;
            if (target_missing)
                error = GetLastError();
        }
        ext += ext_len;
        if (*ext)
            ext++;
    }
    fatal_string_error(IDS_LAUNCH_FAILED, error, filename);
}

extern "C" int wmain(int argc, WCHAR *argv[])
{
    DWORD binary_type;

    parse_command_line(argc, argv);
    /* An executable is created here, so that the settings only creation knows apply. */
    if (GetBinaryTypeW(opts.sei.lpFile, &binary_type))
        create_process();
    else
        shell_execute();
    done();
}
