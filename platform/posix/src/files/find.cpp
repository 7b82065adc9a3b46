/*
 * The file search: FindFirstFileW/FindNextFileW over the names of one directory that match a
 * DOS wildcard pattern.
 *
 * A program search probes "dir\stem.*" in every PATH directory, and most probes only need to
 * know whether anything matches. When the pattern is a plain name, or a plain name followed
 * by ".*", that name is tried first with one stat; only when it is missing is the directory
 * listed (through the listing cache that the case-insensitive lookup shares). Where a
 * listing is at hand without a scan (held by the process, or saved for a PATH directory), it
 * tells a missing name without that stat. The . and .. entries are not reported: nothing here
 * looks for them.
 */
#include "files/files.h"
#include "files/listings/listings.h"
#include "text/text.h"

#include <kelp/debug.h>

#include <errno.h>
#include <string.h>

#include <string_view>

KELP_DEFAULT_DEBUG_CHANNEL(file);

namespace
{

using kelp::posix::directory_listing;

struct find_object : kelp::posix::object
{
    std::string dir;         /* the Unix directory searched */
    struct stat dir_stat;    /* its stat when the search began */
    std::u16string pattern;  /* the name pattern, folded */
    std::u16string prefix;   /* its part before the first wildcard: a cheap first test */
    std::string found_first; /* a name found without listing, not to be reported twice */
    std::shared_ptr<const directory_listing> listing;
    size_t next = 0; /* the next index of the listing to look at */
};

find_object *as_find(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return dynamic_cast<find_object *>(static_cast<kelp::posix::object *>(handle));
}

bool is_separator(WCHAR c)
{
    return c == '\\' || c == '/';
}

std::string child(const std::string &dir, const std::string &name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

FILETIME filetime(const timespec &t)
{
    /* 100-ns intervals since 1601-01-01. */
    unsigned long long ticks =
        ((unsigned long long)t.tv_sec + 11644473600ull) * 10000000ull + t.tv_nsec / 100;
    return FILETIME{(DWORD)ticks, (DWORD)(ticks >> 32)};
}

/* Fills data for the entry name of dir; false when it cannot be described (gone, or a name
 * too long for the record). */
bool describe(const std::string &dir, const std::string &name, WIN32_FIND_DATAW &data)
{
    struct stat st, target;
    std::string path = child(dir, name);
    /* A link is described by its target, a dangling one by itself. The link's own stat comes
     * first: it is the only one a missing name (most probes) costs. */
    if (lstat(path.c_str(), &st) != 0)
        return false;
    std::u16string wide = kelp::posix::from_unix(name);
    if (wide.size() >= MAX_PATH)
        return false;
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &target) == 0)
        st = target;
    memset(&data, 0, sizeof(data));
    data.dwFileAttributes = kelp::posix::attributes_from_stat(st, name.c_str());
    data.ftCreationTime = filetime(st.st_mtim);
    data.ftLastAccessTime = filetime(st.st_atim);
    data.ftLastWriteTime = filetime(st.st_mtim);
    if (!S_ISDIR(st.st_mode))
    {
        data.nFileSizeHigh = (DWORD)((unsigned long long)st.st_size >> 32);
        data.nFileSizeLow = (DWORD)st.st_size;
    }
    wcscpy(data.cFileName, wide.c_str());
    return true;
}

/* The next match from the listing: 0, or none_left when there is none. */
DWORD next_match(find_object &find, WIN32_FIND_DATAW &data, DWORD none_left)
{
    if (!find.listing)
        if (DWORD error = kelp::posix::list_directory(find.dir, find.dir_stat, find.listing))
            return error;
    const directory_listing &listing = *find.listing;
    /* The search moves past a name only once it is done with it: after a shortage, the
     * next call looks at the same name again. */
    for (size_t i; (i = listing.next_starting_with(find.next, find.prefix)) < listing.size();
         find.next = i + 1)
    {
        find.next = i;
        const std::string name = listing.name(i);
        if (kelp::posix::dos_wildcard_match_folded(
                find.pattern, kelp::posix::fold_case(kelp::posix::from_unix(name))) &&
            name != find.found_first && describe(find.dir, name, data))
        {
            find.next = i + 1;
            return ERROR_SUCCESS;
        }
    }
    find.next = listing.size();
    return none_left;
}

/* The one name that the pattern can be tried as directly, or "" when it has wildcards. */
std::u16string_view plain_name(std::u16string_view name)
{
    if (name.size() > 2 && name.compare(name.size() - 2, 2, u".*") == 0)
        name.remove_suffix(2);
    return name.find_first_of(u"*?") == std::u16string_view::npos ? name : u"";
}

} // namespace

namespace kelp::posix::unguarded
{

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data)
{
    HANDLE ret = INVALID_HANDLE_VALUE;
    if (!pattern || !data)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ret;
    }
    DWORD error;

    /* The directory part keeps its last separator ("\\" stays the root); a name without one
     * is in the current directory, or in that of its drive. */
    size_t len = wcslen(pattern), split = len;
    while (split > 0 && !is_separator(pattern[split - 1]))
        split--;
    std::u16string dir_name(pattern, split), name(pattern + split);
    if (!split && name.size() >= 2 && name[1] == ':')
    {
        dir_name.assign(name, 0, 2);
        name.erase(0, 2);
    }
    const WCHAR *dir = dir_name.empty() ? u"." : dir_name.c_str();

    /* Most probes of a search find nothing: the object is made only for a match. */
    find_object search;
    if (name.empty())
        error = ERROR_FILE_NOT_FOUND;
    else if ((error = kelp::posix::locate_file(dir, search.dir, search.dir_stat)))
    {
        if (error == ERROR_FILE_NOT_FOUND)
            error = ERROR_PATH_NOT_FOUND; /* it is the directory that is missing */
    }
    else if (!S_ISDIR(search.dir_stat.st_mode))
        error = ERROR_PATH_NOT_FOUND;
    else
    {
        while (search.dir.size() > 1 && search.dir.back() == '/')
            search.dir.pop_back();
        search.pattern = kelp::posix::fold_case(name);
        size_t literal = search.pattern.find_first_of(u"*?");
        if (literal != std::u16string::npos && literal > 0 && search.pattern[literal - 1] == '.' &&
            search.pattern.find_first_not_of(u"*?", literal) == std::u16string::npos)
            literal--; /* "name.*" and "name.?" also match "name" */
        search.prefix = search.pattern.substr(0, literal);
        std::u16string_view plain = plain_name(name);
        std::string unix_plain = kelp::posix::to_unix(plain.data(), plain.size());
        /* A listing at hand says without a stat that the plain name is missing; . and .. are
         * never listed. */
        search.listing = kelp::posix::known_listing(search.dir, search.dir_stat);
        bool listed = !search.listing || unix_plain == "." || unix_plain == ".." ||
                      search.listing->has(unix_plain);
        if (!plain.empty() && listed && describe(search.dir, unix_plain, *data))
            search.found_first = unix_plain;
        if (search.found_first.empty())
            error = next_match(search, *data, ERROR_FILE_NOT_FOUND);
        if (!error)
            ret = static_cast<kelp::posix::object *>(new find_object(std::move(search)));
    }
    TRACE("pattern %s -> %p %s error %u\n", debugstr_w(pattern), ret,
          debugstr_w(ret == INVALID_HANDLE_VALUE ? nullptr : data->cFileName), error);
    if (error)
        SetLastError(error);
    return ret;
}

} // namespace kelp::posix::unguarded

HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data)
{
    return kelp::posix::guarded<HANDLE>(
        INVALID_HANDLE_VALUE,
        [&] { return kelp::posix::unguarded::FindFirstFileW(pattern, data); });
}

namespace kelp::posix::unguarded
{

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data)
{
    find_object *find = as_find(handle);
    DWORD error = !find || !data ? (find ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE)
                                 : next_match(*find, *data, ERROR_NO_MORE_FILES);
    TRACE("handle %p -> %d %s\n", handle, !error, debugstr_w(error ? nullptr : data->cFileName));
    if (error)
        SetLastError(error);
    return !error;
}

} // namespace kelp::posix::unguarded

BOOL WINAPI FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data)
{
    return kelp::posix::guarded<BOOL>(
        FALSE, [&] { return kelp::posix::unguarded::FindNextFileW(handle, data); });
}

BOOL WINAPI FindClose(HANDLE handle)
{
    find_object *find = as_find(handle);
    TRACE("handle %p\n", handle);
    if (!find)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete find;
    return TRUE;
}
