/*
 * Files and paths: DOS names on the Unix tree (path.cpp: drive Z:, GetFullPathNameW, the
 * case-insensitive lookup), the current directory (directory.cpp), files by name and their
 * handles (file.cpp), the wildcard search (find.cpp, wildcard.cpp), and the lookup of a
 * program on the Unix PATH that shell execution and the desktop entries use
 * (program_path.cpp). The directory listings that the lookups and searches read, in the
 * process and saved across processes, are the unit in listings/. What start keeps on disk
 * between runs lies in the store (cache_store.h) in the user's private cache folders (below).
 */
#ifndef KELP_POSIX_FILES_FILES_H
#define KELP_POSIX_FILES_FILES_H

#include "core/core.h"

#include <string>
#include <sys/stat.h>

namespace kelp::posix
{

/* ---- Paths (path.cpp) ---------------------------------------------------------------------- */

/*
 * The one resolver of DOS names (every function returns 0 or the Win32 error; see core.h).
 *
 * Drive Z: is the Unix root. dos_to_unix_path takes any name the file services accept
 * (drive-absolute, rooted, relative to the current directory, with / or \, and the verbatim
 * form \\?\unix/abs/path) and gives the Unix path it names, with . and .. collapsed. Names on
 * other drives fail with ERROR_PATH_NOT_FOUND. The spelling is kept as given; see
 * resolve_case for the on-disk spelling.
 */
DWORD dos_to_unix_path(const WCHAR *dos, std::string &unix_path);
/* "/usr/bin" -> "Z:\usr\bin", "/" -> "Z:\". */
std::u16string unix_to_dos_path(const std::string &unix_path);
/*
 * The same for a name that leaves this layer (the current directory, PATH, final paths):
 * ERROR_PATH_NOT_FOUND when a component has a backslash, which a DOS name would split so that
 * it named another file.
 */
DWORD lossless_dos_path(const std::string &unix_path, std::u16string &dos);
/*
 * Windows matches file names case-insensitively: when the exact spelling does not exist,
 * each missing component is looked up in its directory ignoring case. On success unix_path
 * names the file as it is spelled on disk and st is its stat: one stat in all when the
 * spelling is exact. On failure unix_path is unchanged and the error is 2 (the file is
 * missing), 3 (a directory on the way is missing), or that of the failing stat.
 */
DWORD resolve_case(std::string &unix_path, struct stat &st);
/* The stat of a Unix path taken exactly as written, with the same errors as resolve_case:
 * a missing name is 2 when its directory exists, else 3. */
DWORD stat_exact(const std::string &unix_path, struct stat &st);
/*
 * The Unix file that a name given to the file services means: a \\?\unix name exactly as
 * written, any other name mapped by dos_to_unix_path and found by resolve_case. A relative
 * name is taken below the Unix directory `base` when one is given (shell execution's
 * lpDirectory), else below the current directory.
 */
DWORD locate_file(const WCHAR *name, std::string &unix_path, struct stat &st,
                  const std::string &base = std::string());
/* "\\?\unix/...": the prefix (unix in any case) and the slash that starts the Unix path. */
bool is_verbatim_unix(const WCHAR *s);
/* The current directory in its DOS form (Z:\...); ERROR_PATH_NOT_FOUND when no DOS name says
 * it without loss. */
DWORD dos_current_directory(std::u16string &dir);
/* The Win32 attributes of a file (file.cpp); name is its last component. */
DWORD attributes_from_stat(const struct stat &st, const char *name);

/* ---- Wildcards (wildcard.cpp) ----------------------------------------------------------- */

/* DOS wildcards as the Windows file search applies them, ignoring case: '*' any run, '?'
 * one character or none at a '.' or the end, "name.*" also matches "name", "*." the names
 * without a dot (the rules in wildcard.cpp). */
bool dos_wildcard_match(const WCHAR *pattern, const WCHAR *name);
/* The same on names already folded with fold_case. */
bool dos_wildcard_match_folded(const std::u16string &pattern, const std::u16string &name);

/* ---- The user's private cache folders (cache_folder.cpp) ------------------------------ */

/* $XDG_CACHE_HOME, or ~/.cache; empty when neither is an absolute path. */
std::string user_cache_home();
/*
 * The folder kelp/<name> below `cache_home` as a directory descriptor the caller owns, or -1
 * when there is no usable one: the cache home must be the user's, and every level below it
 * the user's alone (no one else may write it) and no symbolic link. With create, missing
 * levels are made.
 */
int open_cache_folder(const std::string &cache_home, const char *name, bool create);
/* The file `name` of such a folder replaced by `data`, through a file of our own renamed over
 * it, so that a reader never sees half of one; nothing changes when that fails (false). */
bool replace_cache_file(int folder, const std::string &name, const std::string &data);

/* ---- Programs on the Unix PATH (program_path.cpp) ---------------------------------------- */

/*
 * Finding programs the way execvp does, without running anything: a name with a slash is
 * taken as it is, a bare name is looked up in each directory of a PATH string.
 */
/* A regular file that we may execute. */
bool is_executable_file(const std::string &path);
/* The PATH to search: $PATH, or the system's default when it is unset. */
std::string unix_search_path();
/* The executable that `name` names on `search_path`; empty when there is none. An empty
 * entry of the path is the current directory, as in POSIX. */
std::string find_program(const std::string &name, const std::string &search_path);

} // namespace kelp::posix

#endif
