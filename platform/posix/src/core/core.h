/*
 * What the service areas of the POSIX layer share: last-error helpers, the lossless
 * UTF-16 <-> Unix byte conversion, the DOS <-> Unix path mapping, the Windows command-line
 * splitter, the kernel objects behind HANDLEs, and the process spawner that both
 * CreateProcessW and shell execution use.
 */
#ifndef KELP_POSIX_INTERNAL_H
#define KELP_POSIX_INTERNAL_H

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>
#include <dirent.h>
#include <errno.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace kelp::posix
{

/* ---- Errors (error.cpp) -------------------------------------------------------------------- */

/* The Win32 error a Windows caller would see for a failing system call's errno. */
DWORD error_from_errno(int err);
/* SetLastError(error_from_errno(err)). */
void set_error_from_errno(int err);

/* ---- Shortages ------------------------------------------------------------------------------ */

/*
 * A Win32 service never throws. The services are written with the standard containers, so
 * each exported function runs its work (kept in namespace unguarded under the service's own
 * name, which its trace records show) through guarded: a std::bad_alloc from the work ends
 * the service with ERROR_NOT_ENOUGH_MEMORY as the last error and the failure value of its
 * contract. The work must leave nothing half-made behind when it throws.
 */
template <typename Result, typename Work> Result guarded(Result failure, Work &&work) noexcept
{
    try
    {
        return work();
    }
    catch (const std::bad_alloc &)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return failure;
    }
}

/* A C library call that failed with ENOMEM (opendir, iconv_open, newlocale) ran short as an
 * allocation does: the shortage goes up to the guard rather than reading as a missing file
 * or an empty folder. */
inline void throw_if_short(int err)
{
    if (err == ENOMEM)
        throw std::bad_alloc();
}

/* An open descriptor (or -1) that closes however its scope is left. */
struct descriptor
{
    int fd;
    explicit descriptor(int fd) : fd(fd) {}
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    ~descriptor();
};

/* Closes the directory stream a std::unique_ptr holds. */
struct dir_closer
{
    void operator()(DIR *d) const { closedir(d); }
};

/* ---- Text (utf.cpp) ------------------------------------------------------------------------ */

/*
 * Unix strings are bytes, normally UTF-8. The conversion is lossless: a byte that is not part
 * of valid UTF-8 becomes the lone surrogate U+DC80 + byte, and to_unix turns such a surrogate
 * back into the byte. Other lone surrogates are written as their 3-byte generalised UTF-8 form.
 */
std::u16string from_unix(const char *s, size_t len);
std::u16string from_unix(const std::string &s);
/* The same into the caller's buffer, which must have room for the result (out == nullptr
 * only counts): the number of UTF-16 units, without a NUL. */
size_t from_unix(const char *s, size_t len, WCHAR *out);
/* len == (size_t)-1: up to the NUL. */
std::string to_unix(const WCHAR *s, size_t len = (size_t)-1);
std::string to_unix(const std::u16string &s);

/* ---- Paths (path.cpp) ---------------------------------------------------------------------- */

/*
 * Drive Z: is the Unix root. dos_to_unix_path takes any name the file services accept
 * (drive-absolute, rooted, relative to the current directory, with / or \, and the verbatim
 * form \\?\unix/abs/path) and gives the Unix path it names, with . and .. collapsed. Names on
 * other drives fail with ERROR_PATH_NOT_FOUND. The spelling is kept as given; see
 * resolve_case for the on-disk spelling.
 */
bool dos_to_unix_path(const WCHAR *dos, std::string &unix_path);
/* "/usr/bin" -> "Z:\usr\bin", "/" -> "Z:\". */
std::u16string unix_to_dos_path(const std::string &unix_path);
/*
 * The same for a name that leaves this layer (the current directory, PATH, final paths): false
 * when a component has a backslash, which a DOS name would split so that it named another file.
 */
bool lossless_dos_path(const std::string &unix_path, std::u16string &dos);
/*
 * Windows matches file names case-insensitively: when the exact spelling does not exist,
 * each missing component is looked up in its directory ignoring case. On success unix_path
 * names the file as it is spelled on disk.
 */
bool resolve_case(std::string &unix_path);
/* The same, giving the stat of the file found: one stat in all when the spelling is exact.
 * On failure unix_path is unchanged and the last error is 2 (the file is missing), 3 (a
 * directory on the way is missing), or the error of the failing stat. */
bool resolve_case(std::string &unix_path, struct stat &st);
/*
 * The Unix file that a name given to the file services means: a \\?\unix name exactly as
 * written, any other name mapped by dos_to_unix_path and found by resolve_case.
 */
bool locate_file(const WCHAR *name, std::string &unix_path, struct stat &st);
/* "\\?\unix/...": the prefix (unix in any case) and the slash that starts the Unix path. */
bool is_verbatim_unix(const WCHAR *s);
/* The current directory in its DOS form (Z:\...); false with the last error set, which is
 * ERROR_PATH_NOT_FOUND when no DOS name says it without loss. */
bool dos_current_directory(std::u16string &dir);
/* The Win32 attributes of a file (file.cpp); name is its last component. */
DWORD attributes_from_stat(const struct stat &st, const char *name);

/* ---- Names in directories (listing.cpp, wildcard.cpp) ------------------------------------ */

/* Lower case over code points (towlower), the form in which names are compared. */
std::u16string fold_case(const std::u16string &name);

/* The names of a directory in readdir order, without . and .. The names sit in one block,
 * and folded forms are made only for the few names that a lookup cannot tell apart by their
 * ASCII bytes: a listing of /usr/bin is made once per request, and a string and a folded copy
 * for each of its names would cost more than the scan. */
struct directory_listing
{
    size_t size() const { return starts.size(); }
    /* Appends a name of `len` bytes (no NUL in it). */
    void add(const char *name, size_t len);
    std::string name(size_t i) const { return std::string(blob.data() + starts[i]); }
    /* The index of the first name whose folded form is `folded`, or npos. */
    size_t find_folded(const std::u16string &folded) const;
    /* Whether the folded form of name i begins with `folded_prefix`. */
    bool folded_starts_with(size_t i, const std::u16string &folded_prefix) const;

    std::string blob;             /* the names, each ended by a NUL */
    std::vector<uint32_t> starts; /* where each name begins in blob */
    /* For a name of ASCII bytes, its length and first folded byte (length << 8 | byte); for
     * any other name, non_ascii. A lookup passes over most names on this word alone. */
    std::vector<uint32_t> keys;
    static constexpr uint32_t non_ascii = ~0u;

  private:
    /* A process that looks up many names in one directory gets an index of the folded
     * names, made on the first lookup past a few. */
    static constexpr unsigned lookups_before_index = 8;
    mutable std::atomic<unsigned> lookups{0};
    mutable std::once_flag index_made;
    mutable std::unordered_map<std::u16string, uint32_t> index; /* folded -> first index */
};
/*
 * The listing of a directory, from a small cache of the last directories listed that is
 * checked against the directory's inode and modification time: a process scans a directory
 * once however often it looks names up in it. nullptr with errno set on failure.
 */
std::shared_ptr<const directory_listing> list_directory(const std::string &dir);
/* The same for a caller that has just taken the directory's stat. */
std::shared_ptr<const directory_listing> list_directory(const std::string &dir,
                                                        const struct stat &st);
/*
 * Listings kept across processes (listing_store.cpp), in the user's cache folder: the one
 * saved for `dir` while it is still the directory of `st` (same device, inode, modification
 * and change times), or nullptr; and the saving of a listing made from a scan.
 */
std::shared_ptr<directory_listing> load_saved_listing(const std::string &dir,
                                                      const struct stat &st);
void save_listing(const std::string &dir, const struct stat &st, const directory_listing &listing);

/* DOS wildcards as the Windows file search applies them, ignoring case: '*' any run, '?'
 * one character or none at a '.' or the end, "name.*" also matches "name", "*." the names
 * without a dot (the rules in wildcard.cpp). */
bool dos_wildcard_match(const WCHAR *pattern, const WCHAR *name);
/* The same on names already folded with fold_case. */
bool dos_wildcard_match_folded(const std::u16string &pattern, const std::u16string &name);

/* ---- Command lines (cmdline.cpp) ----------------------------------------------------------- */

/*
 * argv from a Windows command line by the rules of the Windows C runtime (2008 and later):
 * the first argument runs to the next blank, or inside double quotes to the closing quote,
 * without backslash processing; the others follow the quote and backslash rules.
 */
std::vector<std::u16string> split_command_line(const WCHAR *command_line);
/* The same rules for a parameter string, every element being a non-first argument. */
std::vector<std::u16string> split_parameters(const WCHAR *parameters);

/* ---- Kernel objects behind HANDLEs (handle.cpp) -------------------------------------------- */

struct object
{
    virtual ~object() = default;
    /* Static objects (the standard streams) are never deleted by CloseHandle. */
    bool permanent = false;
};

/* A started child: waited for with waitpid, pinned by a pidfd so that its id is never reused
 * under our feet. */
struct process_object : object
{
    pid_t pid = -1;
    int pidfd = -1;
    bool reaped = false;
    DWORD exit_code = STILL_ACTIVE; /* exit status, or 128 + signal */
    ~process_object() override;
};

/* An open Unix descriptor behind a HANDLE: the standard streams (console.cpp), which
 * WriteFile writes to. */
struct stream_object : object
{
    int fd = -1;
};

/* ---- Processes (process.cpp) --------------------------------------------------------------- */

struct spawn_request
{
    std::string path;              /* Unix path of the executable */
    std::vector<std::string> argv; /* argv[0] included */
    std::string directory;         /* working directory; empty = ours */
    bool inherit_handles = false;  /* FALSE leaves the child only 0, 1 and 2 */
    bool new_session = false;      /* a console of its own: setsid() */
    bool set_nice = false;
    int nice = 0;
};

/*
 * Starts the program: fork and exec without a shell. A failure to execute is reported here,
 * as FALSE with the last error set, never as a child exiting with 127. On success *process
 * is a new process_object (a HANDLE the caller owns).
 */
BOOL spawn_process(const spawn_request &request, process_object **process);

/* The PROC_THREAD_ATTRIBUTE_MACHINE_TYPE value of an attribute list (attributes.cpp), or
 * IMAGE_FILE_MACHINE_UNKNOWN when the list is null or has none. */
WORD attribute_machine(LPPROC_THREAD_ATTRIBUTE_LIST list);

/* ---- Executable images (binary.cpp) ------------------------------------------------------- */

/*
 * The IMAGE_FILE_MACHINE_* value of the ELF image at unix_path (x86-64, i386, aarch64, arm),
 * or IMAGE_FILE_MACHINE_UNKNOWN with *error set: ERROR_BAD_EXE_FORMAT for a file that is not
 * an ELF image of one of these machines, the errno mapping when it cannot be read.
 */
WORD image_machine(const std::string &unix_path, DWORD *error);

/* ---- Console control (ctrl.cpp) ----------------------------------------------------------- */

/*
 * True when SetConsoleCtrlHandler(NULL, TRUE) is what makes this process ignore SIGINT: the
 * programs it starts get the default disposition back, as they would still receive Ctrl+C.
 */
bool interrupt_ignored_by_console();

/* ---- Memory probes (memory.cpp) ------------------------------------------------------------ */

/*
 * Copies len bytes at addr into buffer when every one of them can be read, without ever
 * faulting: false for an unreadable address. read_memory uses process_vm_readv on our own
 * process and falls back to read_memory_through_pipe where a seccomp filter refuses that.
 */
bool read_memory(const void *addr, void *buffer, size_t len);
bool read_memory_through_pipe(const void *addr, void *buffer, size_t len);

/* ---- Modules (module.cpp) ----------------------------------------------------------------- */

/* The handle of the program's own module: what GetModuleHandleW(NULL) returns. */
HMODULE program_module();

/* ---- Resources (resource.cpp) -------------------------------------------------------------- */

/*
 * String `id` of the string tables in a standard .res image for exactly the language `lang`.
 * FALSE when the table or the string is not there.
 */
bool find_resource_string(const void *res, size_t size, LANGID lang, UINT id, std::u16string &out);
/* The thread's UI language from LC_ALL, LC_MESSAGES, LANG; English for C and POSIX. */
LANGID ui_language();

/* ---- Strings (strings.cpp) ----------------------------------------------------------------- */

/*
 * Compares two counted UTF-16 strings as CompareStringW with NORM_IGNORECASE does, over all
 * of Unicode: negative, 0 or positive.
 */
int compare_ignoring_case(const WCHAR *a, size_t a_len, const WCHAR *b, size_t b_len);

/*
 * The C library's C.UTF-8 locale (a copy of the global one where it is missing). The program
 * never loads the user's locale: case tables and character classes come from here, so that
 * they cover all of Unicode and never depend on which locales the machine has installed.
 * std::bad_alloc while there is no memory to load it.
 */
locale_t utf8_locale();

} // namespace kelp::posix

#endif
