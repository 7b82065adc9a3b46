/*
 * Desktop file ids and the entries of a type.
 *
 * An id (Desktop Entry Specification, "Desktop File ID") is the path below an applications/
 * folder with '/' turned into '-', so "kde-konsole.desktop" may be kde/konsole.desktop or
 * kde-konsole.desktop. Rather than list every folder, an id is resolved by probing the few
 * paths it can name: in each folder, the most important first, the file of the whole name,
 * then for each '-' from the left whose part before it is a subfolder, the rest of the name
 * below that subfolder, and so on down. The first file found decides the id, in its folder
 * and in every less important one: a hidden or broken file hides the id. A folder or FIFO of
 * that name is no file of the id. The probes grow with the dashes of the id, not with what
 * is installed.
 *
 * The entries of a type come from each folder's index (application_folder.cpp), and each
 * candidate is then read from its current file: an entry that no longer lists the type is
 * dropped, whatever an index says. The candidates are ordered by
 *   1. how they list the type: the type itself, then only one of its aliases;
 *   2. the folder of the id's file, the most important first;
 *   3. the id, byte by byte.
 * An entry that names the type itself was written for it; one that names only an alias
 * (image/pdf for application/pdf) is usually an old or generic tool that handles the type
 * less well, and desktops prefer the first kind over any folder order. The ids' byte order
 * gives one answer whatever the locale, the order of the folder's names or the index read.
 * Parent types are the caller's next step: their entries come after all of the type's.
 *
 * The candidates are read lazily, in that order, and the first that can be launched is
 * taken: a request reads the entries before it, not every entry the indexes name, and a folder
 * is indexed only when one of its entries could come before those already known. Until its
 * file is read, a candidate stands where its index puts it (how the index lists it, and the
 * index's folder); a file that lists the type only by an alias, or that lies in a more
 * important folder, moves it back to its own place. With indexes that agree with the files,
 * this takes what reading every candidate and sorting them would.
 */
#include "application_index.h"
#include "files/files.h"
#include "key_file.h"
#include "mimeinfo_cache.h"
#include "text_file.h"

#include <algorithm>
#include <deque>
#include <limits.h>
#include <sys/stat.h>
#include <tuple>

namespace kelp::posix::xdg
{
namespace
{

constexpr int max_depth = 8;
constexpr size_t max_entry_size = 1 << 20;

enum class probe_result
{
    absent, /* no file of the id here */
    found,  /* its text is read */
    broken  /* a file that cannot be read: the id is hidden */
};

probe_result probe(const std::string &dir, const std::string &rest, int depth, std::string &path,
                   std::string &text)
{
    if (rest.size() <= NAME_MAX)
    {
        std::string candidate = dir + "/" + rest;
        DWORD err = read_regular_file(candidate, text, max_entry_size);
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
        {
            path = std::move(candidate);
            return err ? probe_result::broken : probe_result::found;
        }
    }
    if (depth == max_depth)
        return probe_result::absent;
    for (size_t dash = rest.find('-'); dash != std::string::npos && dash <= NAME_MAX;
         dash = rest.find('-', dash + 1))
    {
        std::string sub = rest.substr(0, dash);
        if (sub.empty() || sub == "." || sub == "..")
            continue;
        std::string sub_path = dir;
        sub_path += '/';
        sub_path += sub;
        struct stat st;
        if (stat(sub_path.c_str(), &st) != 0)
        {
            throw_if_short(errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        probe_result r = probe(sub_path, rest.substr(dash + 1), depth + 1, path, text);
        if (r != probe_result::absent)
            return r;
    }
    return probe_result::absent;
}

/* 0 when the entry lists names[0], the type itself; 1 when it lists only an alias; -1 when
 * it lists none of them. */
int listing_rank(const desktop_entry &entry, const std::vector<std::string> &names)
{
    int rank = -1;
    for (const std::string &listed : entry.mime_types)
        for (size_t n = 0; n < names.size(); n++)
            if (listed == names[n])
            {
                if (n == 0)
                    return 0;
                rank = 1;
            }
    return rank;
}

} // namespace

application_index::application_index(std::vector<std::string> dirs, std::string search_path,
                                     std::string cache_home)
    : search_path_(std::move(search_path)), cache_home_(std::move(cache_home))
{
    folders_.reserve(dirs.size());
    for (std::string &dir : dirs)
        folders_.push_back({std::move(dir), false, {}});
}

const desktop_entry *application_index::find(const std::string &id)
{
    auto known = slots_.find(id);
    if (known != slots_.end())
        return known->second.entry.get();
    slot &s = slots_[id];
    /* An id never holds a '/': one that did could name a file outside the folders. */
    if (!ends_with(id, ".desktop") || id.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return nullptr;
    std::string path, text;
    for (size_t d = 0; d < folders_.size(); d++)
    {
        probe_result r = probe(folders_[d].path, id, 0, path, text);
        if (r == probe_result::absent)
            continue;
        reads_.push_back("entry " + path);
        s.dir = d;
        auto entry = std::make_unique<desktop_entry>();
        entry->path = path;
        if (r == probe_result::found && parse_desktop_entry(text, *entry) &&
            is_launchable(*entry, search_path_))
            s.entry = std::move(entry);
        break;
    }
    return s.entry.get();
}

folder_index &application_index::indexed(size_t d, bool from_entries)
{
    folder &f = folders_[d];
    if (f.indexed && !from_entries)
        return f.index;
    f.indexed = true;
    if (!store_known_)
    {
        store_known_ = true;
        store_.fd = open_cache_folder(cache_home_, "applications", true);
    }
    f.index = {};
    if (DWORD err = index_folder(f.path, store_.fd, f.index, from_entries))
        reads_.push_back("index of " + f.path + ": none, error " + std::to_string(err));
    else
        reads_.push_back("index of " + f.path + ": " + f.index.source + ", " +
                         std::to_string(f.index.entries_read) + " entries read");
    return f.index;
}

std::string
application_index::first_for_type(const std::vector<std::string> &names,
                                  const std::function<bool(const std::string &id)> &allowed)
{
    /* The candidates that the indexes name, in order: the rank and folder an index gives an id
     * until its file is read, then those the file gives it. A heap of views into the indexes,
     * so that a long line costs a scan of it, not a copy of each id. */
    using place = std::tuple<int, size_t, std::string_view>; /* rank, folder, id */
    std::vector<place> queue;
    auto later = [](const place &a, const place &b) { return a > b; };
    std::deque<std::string> owned; /* the ids that are not written as they are */
    std::map<std::string, std::pair<int, size_t>> settled; /* read: rank (-1 dropped), folder */
    size_t next = 0;                                       /* the first folder not indexed */
    std::vector<std::string_view> items;
    auto add_candidates = [&](folder_index &index, size_t d)
    {
        size_t before = queue.size();
        for (size_t n = 0; n < names.size(); n++)
        {
            items.clear();
            if (!index.items_of(names[n], items))
                return queue.resize(before), false;
            for (std::string_view item : items)
            {
                if (item.find('\\') != std::string_view::npos)
                {
                    std::vector<std::string> id = split_list(item);
                    if (id.size() != 1)
                        continue;
                    item = owned.emplace_back(std::move(id[0]));
                }
                queue.emplace_back(n == 0 ? 0 : 1, d, item);
                std::push_heap(queue.begin(), queue.end(), later);
            }
        }
        return true;
    };
    for (;;)
    {
        /* A folder not yet indexed may hold an entry that lists the type itself, which would
         * come before any candidate of a later folder and before any that lists an alias. */
        while (next < folders_.size() &&
               (queue.empty() || queue.front() > place(0, next, std::string_view())))
        {
            /* A line not where the table of a cache or saved index said: the entries
             * themselves. */
            if (!add_candidates(indexed(next, false), next))
                add_candidates(indexed(next, true), next);
            next++;
        }
        if (queue.empty())
            return "";
        std::pop_heap(queue.begin(), queue.end(), later);
        auto [rank, dir, view] = queue.back();
        queue.pop_back();
        std::string id(view);
        auto known = settled.find(id);
        if (known != settled.end())
        {
            /* read before: it stands here only if its file put it here */
            if (known->second == std::make_pair(rank, dir))
                return id;
            continue;
        }
        const desktop_entry *entry = allowed(id) ? find(id) : nullptr;
        int listed = entry ? listing_rank(*entry, names) : -1;
        size_t in = listed >= 0 ? slots_[id].dir : 0;
        const std::string &kept = settled.emplace(id, std::make_pair(listed, in)).first->first;
        /* An index that gave it a better place than its file does is stale: it goes where
         * its file puts it. */
        if (listed >= 0 && std::make_pair(listed, in) > std::make_pair(rank, dir))
        {
            queue.emplace_back(listed, in, kept);
            std::push_heap(queue.begin(), queue.end(), later);
        }
        else if (listed >= 0)
            return id;
    }
}

} // namespace kelp::posix::xdg
