/*
 * DOS names on the Unix tree: drive Z: is the Unix root, the current directory is Z: and the
 * Unix working directory. GetFullPathNameW applies the Win32 rules for drive-absolute,
 * drive-relative, rooted, relative, UNC and \\?\ names; the file services map its result onto
 * a Unix path and then find the file as Windows would, ignoring case when the exact spelling
 * misses.
 *
 * Components keep trailing dots and spaces: Unix names may end in them, and stripping them
 * would make the DOS name of such a file name another one.
 */
#include "files/files.h"
#include "files/listings/listings.h"
#include "text/text.h"

#include <kelp/debug.h>

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>

#include <string_view>
#include <vector>

KELP_DEFAULT_DEBUG_CHANNEL(file);

namespace kelp::posix
{

namespace
{

bool is_separator(WCHAR c)
{
    return c == '\\' || c == '/';
}

bool is_letter(WCHAR c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool has_drive(const WCHAR *s)
{
    return is_letter(s[0]) && s[1] == ':';
}

bool same_letter(WCHAR a, WCHAR b)
{
    return (a | 0x20) == (b | 0x20);
}

bool is_verbatim(const WCHAR *s)
{
    return s[0] == '\\' && s[1] == '\\' && s[2] == '?' && s[3] == '\\';
}

/* A full path while it is built: a root ("C:", "\\server\share", "\\.") that .. never
 * leaves, the components below it, and whether the name ended in a separator. The components
 * are one string, each after a backslash, with where each begins: a name is resolved on every
 * file call, and a string per component cost more than the rest of the call. */
struct full_name
{
    std::u16string root;
    std::u16string body;        /* "\a\b\c" */
    std::vector<size_t> starts; /* the offset in body of each component's backslash */
    bool trailing = false;

    size_t count() const { return starts.size(); }
    /* Component i, which may itself hold a backslash when it came from a Unix name. */
    std::u16string_view part(size_t i) const
    {
        size_t begin = starts[i] + 1, end = i + 1 < starts.size() ? starts[i + 1] : body.size();
        return std::u16string_view(body).substr(begin, end - begin);
    }
    void clear()
    {
        body.clear();
        starts.clear();
    }
};

bool is_slash(WCHAR c)
{
    return c == '/';
}

/* Takes the components of s (either separator, or the one given; runs counting once) into
 * name. */
void add_components(full_name &name, const WCHAR *s, bool (*separator)(WCHAR) = is_separator)
{
    const WCHAR *p = s;
    while (*p)
    {
        while (separator(*p))
            p++;
        const WCHAR *start = p;
        while (*p && !separator(*p))
            p++;
        size_t len = (size_t)(p - start);
        if (!len || (len == 1 && start[0] == '.'))
            continue;
        if (len == 2 && start[0] == '.' && start[1] == '.')
        {
            if (!name.starts.empty())
            {
                name.body.resize(name.starts.back());
                name.starts.pop_back();
            }
            continue;
        }
        if (name.starts.empty())
        {
            /* Room for the depth of nearly every path, allocated once. */
            name.starts.reserve(16);
            name.body.reserve(128);
        }
        name.starts.push_back(name.body.size());
        name.body += u'\\';
        name.body.append(start, len);
    }
    name.trailing = p > s && separator(p[-1]);
}

/* The current directory, split like a full name. */
DWORD current_full_name(full_name &name)
{
    std::u16string cwd;
    if (DWORD error = dos_current_directory(cwd))
        return error;
    name.root = cwd.substr(0, 2);
    add_components(name, cwd.c_str() + 2);
    name.trailing = false;
    return ERROR_SUCCESS;
}

std::u16string join(const full_name &name)
{
    std::u16string out;
    out.reserve(name.root.size() + name.body.size() + 1);
    out += name.root;
    out += name.body;
    bool drive_root = name.root.size() == 2 && name.root[1] == ':';
    if ((!name.count() && drive_root) || name.trailing)
        out += u'\\';
    return out;
}

/*
 * The length of a drive-absolute name that is its own full form, or 0: backslashes alone, and
 * no empty, "." or ".." component (a last backslash is kept as it is). A program search asks
 * for the full form of every PATH entry and of every probe in it, and nearly all of them are
 * such names; the length comes with the one pass over them.
 */
size_t full_form_length(const WCHAR *name)
{
    if (!has_drive(name) || name[2] != '\\')
        return 0;
    for (const WCHAR *p = name + 3, *start = p;; p++)
    {
        /* One test passes over most characters of a name: those above the backslash. */
        const WCHAR c = *p;
        if (c > '\\' || (c != '\\' && c != '/' && c))
            continue;
        const size_t len = (size_t)(p - start);
        if (!c && !len)
            return (size_t)(p - name); /* the end after a backslash: "Z:\\", "Z:\\dir\\" */
        if (c == '/' || !len || (start[0] == '.' && (len == 1 || (len == 2 && start[1] == '.'))))
            return 0;
        if (!c)
            return (size_t)(p - name);
        start = p + 1;
    }
}

/* The offset of the last component of a full name, or npos when it ends in a separator. */
size_t file_part_of(const WCHAR *full, size_t len)
{
    size_t last = len;
    while (last > 0 && full[last - 1] != '\\')
        last--;
    return !last || last == len ? std::u16string::npos : last;
}

/*
 * The Win32 full form of name. file_part is the offset of the last component, or npos when
 * the result ends in a separator.
 */
DWORD full_path_name(const WCHAR *name, std::u16string &out, size_t &file_part)
{
    if (is_verbatim(name) || full_form_length(name))
        out = name;
    else
    {
        full_name full;
        const WCHAR *rest = name;
        if (is_separator(name[0]) && is_separator(name[1]))
        {
            /* UNC \\server\share\..., or the device namespace \\.\... */
            const WCHAR *p = name + 2;
            full.root = u"\\\\";
            if ((p[0] == '.' || p[0] == '?') && (is_separator(p[1]) || !p[1]))
            {
                full.root += p[0];
                rest = p + 1;
            }
            else
            {
                for (int piece = 0; piece < 2 && *p; piece++)
                {
                    if (piece)
                    {
                        full.root += u'\\';
                        p++;
                    }
                    const WCHAR *start = p;
                    while (*p && !is_separator(*p))
                        p++;
                    full.root.append(start, p - start);
                }
                rest = p;
            }
        }
        else if (has_drive(name) && is_separator(name[2]))
        {
            full.root.assign(name, 2);
            rest = name + 2;
        }
        else if (has_drive(name))
        {
            /* Drive-relative: the current directory of that drive, which is the Unix working
             * directory for Z: and the root for the drives that are not mapped. */
            if (!same_letter(name[0], 'Z'))
                full.root = {(WCHAR)(name[0] & ~0x20), u':'};
            else if (DWORD error = current_full_name(full))
                return error;
            rest = name + 2;
        }
        else
        {
            /* Relative or rooted: both need the current directory (its drive, for a rooted
             * name), and fail with it. */
            if (DWORD error = current_full_name(full))
                return error;
            if (is_separator(name[0]))
                full.clear();
        }
        add_components(full, rest);
        out = join(full);
    }
    file_part = file_part_of(out.data(), out.size());
    return ERROR_SUCCESS;
}

/* A name that leaves the drive and the root to the directory it is taken in. */
bool is_relative(const WCHAR *name)
{
    return !is_separator(name[0]) && !has_drive(name);
}

/* The Unix path of a relative DOS name below the Unix directory `dir`: either separator, "."
 * and ".." as for any other name (".." never above the root). The directory's own name stays
 * as it is, backslashes and all: it came from Unix, not from a DOS name. */
std::string below_directory(const std::string &dir, const WCHAR *name)
{
    full_name full;
    add_components(full, from_unix(dir).c_str(), is_slash);
    add_components(full, name);
    std::string path;
    for (size_t i = 0; i < full.count(); i++)
    {
        std::u16string_view part = full.part(i);
        path += '/';
        path += to_unix(part.data(), part.size());
    }
    if (path.empty() || full.trailing)
        path += '/';
    return path;
}

/* stat, giving the errno of a miss (0 when the name exists). */
int stat_error(const std::string &path, struct stat &st)
{
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

/*
 * A program search tries each PATHEXT suffix in a directory it has just listed, and nearly
 * every try misses: where the process holds the listing of the name's directory and that
 * listing lacks the exact spelling, the directory's stat confirms the listing and the listing
 * answers, one stat instead of the miss and the directory's stat. Anything that listing cannot
 * answer as the stat of the name would (a directory that changed or that not everyone may
 * search, a name no file system takes) is left to the walk. True when it answered: 0 with the
 * name's on-disk spelling and stat, or the error.
 */
bool answered_by_listing(std::string &unix_path, struct stat &st, DWORD &error)
{
    size_t slash = unix_path.rfind('/');
    if (slash == std::string::npos || slash + 1 == unix_path.size() ||
        unix_path.size() >= PATH_MAX || unix_path.size() - slash - 1 > NAME_MAX)
        return false;
    std::string dir = slash ? unix_path.substr(0, slash) : "/", name = unix_path.substr(slash + 1);
    if (name == "." || name == "..")
        return false;
    std::shared_ptr<const directory_listing> held = held_listing(dir);
    struct stat dir_stat;
    if (!held || held->has(name) || stat_error(dir, dir_stat) || !S_ISDIR(dir_stat.st_mode) ||
        (dir_stat.st_mode & 0111) != 0111)
        return false;
    std::shared_ptr<const directory_listing> listing = known_listing(dir, dir_stat);
    if (!listing || (listing != held && listing->has(name)))
        return false;
    size_t at = listing->find_folded(fold_case(from_unix(name)));
    if (at == std::string::npos)
    {
        error = ERROR_FILE_NOT_FOUND;
        return true;
    }
    std::string found = (slash ? dir + "/" : dir) + listing->name(at);
    int err = stat_error(found, st);
    error = err ? error_from_errno(err) : ERROR_SUCCESS;
    if (!err)
        unix_path = std::move(found);
    return true;
}

} // namespace

bool is_verbatim_unix(const WCHAR *s)
{
    return is_verbatim(s) && same_letter(s[4], 'u') && same_letter(s[5], 'n') &&
           same_letter(s[6], 'i') && same_letter(s[7], 'x') && s[8] == '/';
}

DWORD dos_to_unix_path(const WCHAR *dos, std::string &unix_path)
{
    if (!dos || !*dos)
        return ERROR_PATH_NOT_FOUND;
    if (is_verbatim_unix(dos))
    {
        unix_path = to_unix(dos + 8);
        return ERROR_SUCCESS;
    }
    /* The full form; a name already in it (every probe of a program search) is not copied. */
    std::u16string made;
    const WCHAR *full = dos;
    size_t len;
    if (is_verbatim(dos))
    {
        /* \\?\Z:\... names the same file as Z:\..., without the name being normalised. */
        if (!has_drive(dos + 4) || !same_letter(dos[4], 'Z') || (dos[6] && dos[6] != '\\'))
            return ERROR_PATH_NOT_FOUND;
        full = dos + 4;
        len = wcslen(full);
    }
    else
    {
        if (!(len = full_form_length(dos)))
        {
            size_t file_part;
            if (DWORD error = full_path_name(dos, made, file_part))
                return error;
            full = made.c_str();
            len = made.size();
        }
        if (!has_drive(full) || !same_letter(full[0], 'Z'))
            return ERROR_PATH_NOT_FOUND;
    }
    unix_path = to_unix(full + 2, len - 2);
    for (char &c : unix_path)
        if (c == '\\')
            c = '/';
    if (unix_path.empty())
        unix_path = "/";
    return ERROR_SUCCESS;
}

std::u16string unix_to_dos_path(const std::string &unix_path)
{
    /* Converted in place after the drive: every PATH entry and every listed name passes here. */
    size_t len = from_unix(unix_path.data(), unix_path.size(), nullptr);
    std::u16string dos(2 + len, u'\\');
    dos[0] = 'Z';
    dos[1] = ':';
    from_unix(unix_path.data(), unix_path.size(), &dos[2]);
    for (size_t i = 2; i < dos.size(); i++)
        if (dos[i] == '/')
            dos[i] = '\\';
    if (dos.size() == 2)
        dos += u'\\';
    return dos;
}

DWORD lossless_dos_path(const std::string &unix_path, std::u16string &dos)
{
    if (unix_path.find('\\') != std::string::npos)
        return ERROR_PATH_NOT_FOUND;
    dos = unix_to_dos_path(unix_path);
    return ERROR_SUCCESS;
}

DWORD resolve_case(std::string &unix_path, struct stat &st)
{
    DWORD answer;
    if (answered_by_listing(unix_path, st, answer))
        return answer;
    int err = stat_error(unix_path, st);
    if (!err)
        return ERROR_SUCCESS;
    if (err != ENOENT && err != ENOTDIR)
        return error_from_errno(err);

    /* The components as [begin, end) offsets. */
    std::vector<std::pair<size_t, size_t>> parts;
    for (size_t i = 0; i < unix_path.size();)
    {
        if (unix_path[i] == '/')
        {
            i++;
            continue;
        }
        size_t end = unix_path.find('/', i);
        if (end == std::string::npos)
            end = unix_path.size();
        parts.emplace_back(i, end);
        i = end;
    }
    bool absolute = !unix_path.empty() && unix_path[0] == '/';
    bool trailing = parts.size() && unix_path.back() == '/';
    if (parts.empty())
        return error_from_errno(err);

    /* Usually only the last component is spelled differently: find the deepest directory
     * that exists as spelled, then look up each component below it in its directory. */
    size_t known = parts.size() - 1;
    for (; known > 0; known--)
    {
        err = stat_error(unix_path.substr(0, parts[known - 1].second), st);
        if (!err && S_ISDIR(st.st_mode))
            break;
        if (err != ENOENT && err != ENOTDIR && err)
            return error_from_errno(err);
    }
    std::string found = known ? unix_path.substr(0, parts[known - 1].second) : absolute ? "/" : "";
    for (size_t i = known; i < parts.size(); i++)
    {
        std::string name = unix_path.substr(parts[i].first, parts[i].second - parts[i].first);
        std::string candidate = found;
        if (!candidate.empty() && candidate.back() != '/')
            candidate += '/';
        if (i > known && stat_error(candidate + name, st) == 0)
        {
            found = candidate + name;
            continue;
        }
        /* The walk has just taken the stat of the first directory to look in. */
        std::shared_ptr<const directory_listing> listing;
        DWORD listed = i == known && known ? list_directory(found, st, listing)
                                           : list_directory(found.empty() ? "." : found, listing);
        size_t at = listed ? std::string::npos : listing->find_folded(fold_case(from_unix(name)));
        if (at == std::string::npos)
        {
            /* A directory that cannot be listed has no other spelling of the name to offer;
             * one that is a file leaves the name without a directory. */
            bool last = i + 1 == parts.size() && listed != ERROR_DIRECTORY;
            return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        }
        found = candidate + listing->name(at);
    }
    if (trailing)
        found += '/';
    err = stat_error(found, st);
    if (err)
        return error_from_errno(err);
    unix_path = std::move(found);
    return ERROR_SUCCESS;
}

DWORD stat_exact(const std::string &unix_path, struct stat &st)
{
    int err = stat_error(unix_path, st);
    if (err != ENOENT)
        return err ? error_from_errno(err) : ERROR_SUCCESS;
    std::string parent = unix_path;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? std::string(".") : parent.substr(0, slash ? slash : 1);
    struct stat dir;
    return stat_error(parent, dir) == 0 && S_ISDIR(dir.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                : ERROR_PATH_NOT_FOUND;
}

DWORD locate_file(const WCHAR *name, std::string &unix_path, struct stat &st,
                  const std::string &base)
{
    if (!name)
        return ERROR_INVALID_PARAMETER;
    std::string path;
    if (!base.empty() && *name && is_relative(name))
    {
        /* The base directory exists as spelled, so only the relative part is matched
         * ignoring case. */
        path = below_directory(base, name);
    }
    else if (DWORD error = dos_to_unix_path(name, path))
        return error;
    else if (is_verbatim_unix(name))
    {
        /* Not looked up by components: its stat alone says where the miss is. */
        if (DWORD miss = stat_exact(path, st))
            return miss;
        unix_path = std::move(path);
        return ERROR_SUCCESS;
    }
    if (DWORD error = resolve_case(path, st))
        return error;
    unix_path = std::move(path);
    return ERROR_SUCCESS;
}

} // namespace kelp::posix

namespace kelp::posix::unguarded
{

DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR *file_part)
{
    std::u16string made;
    const WCHAR *full = nullptr;
    size_t len = 0;
    DWORD ret = 0;

    if (!name)
        SetLastError(ERROR_INVALID_PARAMETER);
    else if (!*name)
        SetLastError(ERROR_INVALID_NAME);
    else if (kelp::posix::is_verbatim(name))
    {
        full = name;
        len = wcslen(name);
    }
    else if ((len = kelp::posix::full_form_length(name)))
        full = name; /* every PATH entry of a search: not copied twice */
    else if (size_t part; DWORD error = kelp::posix::full_path_name(name, made, part))
        SetLastError(error);
    else
        full = made.c_str(), len = made.size();
    if (full)
    {
        if (len >= 0xffffffffu)
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
        else if (size > len && buffer)
        {
            memmove(buffer, full, (len + 1) * sizeof(WCHAR));
            if (file_part)
            {
                size_t part = kelp::posix::file_part_of(buffer, len);
                *file_part = part == std::u16string::npos ? nullptr : buffer + part;
            }
            ret = (DWORD)len;
        }
        else
            ret = (DWORD)len + 1;
    }
    TRACE("name %s size %u -> %u %s error %u\n", debugstr_w(name), size, ret,
          debugstr_w(full ? full : u""), ret ? 0 : GetLastError());
    return ret;
}

} // namespace kelp::posix::unguarded

DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR *file_part)
{
    return kelp::posix::guarded<DWORD>(
        0, [&] { return kelp::posix::unguarded::GetFullPathNameW(name, size, buffer, file_part); });
}
