/*
 * The type index of an applications/ folder, at a cost that does not grow with the number of
 * entries installed while the folder stays as it was.
 *
 * mimeinfo.cache is trusted when its change time is not older than the modification time of
 * the folder and of every subfolder below it. update-desktop-database writes the cache to a
 * temporary file and renames it into place, which sets the cache's change time and the
 * folder's modification time alike; an entry added, removed or renamed afterwards (package
 * managers and desktop tools replace entries by rename, too) moves the modification time of
 * its folder past the cache's. Where the cache is older or missing, the entries are read;
 * so are they when it turns out to be malformed as it is read. (A change made within the
 * same step of the file times as the cache's rename goes unseen until the next one.)
 *
 * The subfolders are known from the folder's record, kept in the store (application_record.h)
 * in the user's private cache folder: the folder and every subfolder (up to a depth of 8) are
 * the entry's dependencies, valid while each of them keeps its stamp (adding, removing or
 * renaming a subfolder changes its parent's times), and saved only from a walk of folders
 * left alone long enough (settled_for_saving). The record's payload is a table of where the
 * lines of each type lie: in mimeinfo.cache, with the cache's own stamp, so that a request
 * reads only the lines of its types and checks no more of the cache than those; or, for a
 * folder without a trusted cache, in the index made from its entries, whose lines are spread
 * by type over parts of about 64 KiB kept beside it, so that a request reads the table and
 * the one or two parts its types lie in, whatever the size of the folder. A third entry holds,
 * for every entry of the folder, its id, the inode its folder listing gave and the types it
 * lists (none where the cache gives them). When the folder has changed and its cache is not
 * trusted, the entries whose id and inode it has keep those types (or those of the cache
 * the record was made with, while that cache is unchanged); only the others are read. An
 * entry replaced by rename, as packages and desktop tools do, has a new inode. Entries whose
 * file name holds a backslash are left out of a made index.
 *
 * An entry rewritten in place, without a rename, changes neither its folder, nor the cache,
 * nor its inode: an index may then name an entry that no longer lists the type, or miss one
 * that now does, until the entry is replaced. The caller reads every entry it launches and checks
 * its type there, so a stale index costs at most a better candidate, never a wrong one.
 */
#include "application_folder.h"
#include "application_record.h"
#include "core/core.h"
#include "desktop_entry.h"
#include "files/files.h"
#include "key_file.h"
#include "mimeinfo_cache.h"
#include "text_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelp::posix::xdg
{
namespace
{

constexpr int max_depth = 8;
/* Bounds for a folder whose subfolders loop through links, far above any real desktop. */
constexpr size_t max_names = size_t{1} << 20;
constexpr size_t max_entry_size = 1 << 20;
/* The largest mimeinfo.cache read: a folder of a million entries has none as large. */
constexpr size_t max_cache = size_t{1} << 28;

struct walked_entry
{
    size_t id_at, id_size; /* in the walk's ids */
    size_t folder;         /* in the walk's paths */
    size_t name_at;        /* where the file's name begins in the id */
    ino_t ino;             /* as the folder listing gave it */
};

struct folder_walk
{
    std::vector<stored_dependency> tree; /* the folders below the folder ("." itself) */
    std::vector<std::string> paths;      /* of the folders, in tree order */
    std::vector<walked_entry> entries;
    std::string ids; /* of the entries, one after another: a folder's thousands in one string */
    bool complete = true; /* every name seen, no folder too deep or unreadable */

    std::string_view id_of(const walked_entry &e) const
    {
        return std::string_view(ids).substr(e.id_at, e.id_size);
    }
    std::string path_of(const walked_entry &e) const
    {
        std::string path = paths[e.folder];
        return path.append("/").append(id_of(e).substr(e.name_at));
    }
};

/* The folder and its subfolders, with the entries below them by id. */
DWORD walk(const std::string &folder, folder_walk &w)
{
    struct pending_folder
    {
        std::string path, rel, id_prefix;
        int depth;
    };
    std::vector<pending_folder> pending{{folder, ".", "", 0}};
    size_t names = 0;
    while (!pending.empty())
    {
        pending_folder next = pending.back();
        pending.pop_back();
        int fd = openat(AT_FDCWD, next.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || stat_descriptor(fd, &st) != 0)
        {
            int err = errno;
            if (fd >= 0)
                close(fd);
            throw_if_short(err);
            if (next.depth == 0)
                return error_from_errno(err);
            w.complete = false;
            continue;
        }
        /* The times before the names: a change during the listing makes the record stale. */
        w.tree.push_back({next.rel, stamp_of(st)});
        w.paths.push_back(next.path);
        std::unique_ptr<DIR, dir_closer> dir(fdopendir(fd));
        if (!dir)
        {
            int err = errno;
            close(fd);
            throw_if_short(err);
            w.complete = false;
            continue;
        }
        while (dirent *e = readdir(dir.get()))
        {
            std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            if (++names > max_names)
                return w.complete = false, 0;
            /* The entry type from the folder saves a stat; links need one. */
            bool is_dir = e->d_type == DT_DIR, is_file = e->d_type == DT_REG;
            ino_t ino = e->d_ino;
            struct stat target;
            if (!is_dir && !is_file && fstatat(fd, e->d_name, &target, 0) == 0)
            {
                is_dir = S_ISDIR(target.st_mode);
                is_file = S_ISREG(target.st_mode);
                ino = target.st_ino;
            }
            if (is_dir && next.depth < max_depth)
            {
                std::string path = next.path + "/" + e->d_name;
                pending.push_back({path,
                                   next.rel == "." ? path.substr(next.path.size() + 1)
                                                   : next.rel + "/" + e->d_name,
                                   next.id_prefix + e->d_name + "-", next.depth + 1});
            }
            else if (is_dir)
                w.complete = false;
            else if (is_file && ends_with(name, ".desktop"))
            {
                size_t at = w.ids.size();
                w.ids.append(next.id_prefix).append(name);
                w.entries.push_back(
                    {at, w.ids.size() - at, w.paths.size() - 1, next.id_prefix.size(), ino});
            }
        }
    }
    return 0;
}

/* Whether the walk may be saved for other processes (settled_for_saving). */
bool settled(const std::vector<stored_dependency> &tree, const timespec &walk_start)
{
    for (const stored_dependency &f : tree)
        if (!settled_for_saving(f.stamp, walk_start))
            return false;
    return true;
}

/* Whether the cache changed no sooner than the latest modification in the tree. */
bool newer_than_tree(const struct stat &cache, const std::vector<stored_dependency> &tree)
{
    for (const stored_dependency &f : tree)
        if (cache.st_ctim.tv_sec < f.stamp.mtime_sec ||
            (cache.st_ctim.tv_sec == f.stamp.mtime_sec &&
             cache.st_ctim.tv_nsec < f.stamp.mtime_nsec))
            return false;
    return true;
}

/* The record's entry of a walked one that it knows as it is (by id and inode), marked as kept
 * by the walk; nullptr for one to be read. */
known_entry *kept_entry(known_entries &known, std::string_view written, const walked_entry &e)
{
    auto was = known.find(written);
    if (was == known.end() || was->second.ino != e.ino || e.ino == 0)
        return nullptr;
    was->second.kept = true;
    return &was->second;
}

/* The types that a walked entry lists, appended to `list` as the record writes them: none for
 * one that cannot be read or is no application to launch. `text` is room for its file. */
void read_entry_types(const folder_walk &w, const walked_entry &e, std::string &text,
                      std::string &list)
{
    desktop_entry entry;
    if (read_regular_file(w.path_of(e), text, max_entry_size) == 0 &&
        parse_desktop_entry_types(text, entry) && entry.application && !entry.hidden)
        for (const std::string &type : entry.mime_types)
            /* No MIME type has what a key cannot hold: it names nothing we look up. */
            if (is_plain_key(type))
                append_list_item(list, type);
}

/* The index of the entries themselves, reading those that `known` does not give the types
 * of. With `base`, the previous index, whose lines are taken as they are less the ids that the
 * walk no longer has as they were, with the entries read added: a change of a few entries
 * costs a copy of the index, not a count of every entry's types again. `from_the_cache`: the
 * base is the cache's, and the known entries have no types of their own. The lines for the
 * record in `entries` ("[Entries]" and one line each), when it is given. */
void index_entries(const folder_walk &w, known_entries &known, const base_lines *base,
                   bool from_the_cache, folder_index &index, std::string *entries)
{
    /* Every type and id is a view: into the record, the cache, the walk, or `owned`. */
    std::deque<std::string> owned;
    std::unordered_map<std::string_view, std::vector<std::string_view>> types(1024);
    struct row
    {
        ino_t ino;
        std::string_view written, types;
    };
    std::vector<row> rows;
    /* The types of the kept entries, where the cache gave them, for the record. */
    std::unordered_map<std::string_view, std::string> from_cache;
    std::vector<std::string_view> listed, items;
    std::string text;
    auto add = [&](std::string_view written, std::string_view raw)
    {
        listed.clear();
        for (size_t from = 0, semi; (semi = raw.find(';', from)) != std::string_view::npos;
             from = semi + 1)
        {
            std::string_view type = raw.substr(from, semi - from);
            if (!type.empty() && std::find(listed.begin(), listed.end(), type) == listed.end())
            {
                listed.push_back(type);
                types[type].push_back(written);
            }
        }
    };
    for (const walked_entry &e : w.entries)
    {
        std::string_view written = written_id(w.id_of(e), owned);
        if (written.empty())
            continue;
        if (known_entry *was = kept_entry(known, written, e))
        {
            if (!base)
                add(written, was->types);
            rows.push_back({e.ino, written, was->types});
            continue;
        }
        std::string &list = owned.emplace_back();
        index.entries_read++;
        read_entry_types(w, e, text, list);
        add(written, list);
        rows.push_back({e.ino, written, list});
    }
    if (!base)
        index.made = mime_cache_text({types.begin(), types.end()}, &index.lines);
    else
    {
        /* The lines that may name an entry the walk no longer has as it was: those of the types
         * it listed, or, where the cache gave them, every line. */
        std::unordered_set<std::string_view> lost_types;
        bool any_lost = false;
        for (const auto &[written, was] : known)
            if (!was.kept)
            {
                any_lost = true;
                for (size_t from = 0, semi;
                     (semi = was.types.find(';', from)) != std::string_view::npos; from = semi + 1)
                    lost_types.insert(was.types.substr(from, semi - from));
            }
        std::string &made = index.made;
        size_t size = 16;
        for (const auto &[type, value] : *base)
            size += type.size() + value.size() + 3;
        made.reserve(size + rows.size());
        made = "[MIME Cache]\n";
        for (const auto &[type, value] : *base)
        {
            size_t at = made.size();
            made.append(type) += '=';
            bool check = (any_lost && (from_the_cache || lost_types.count(type))) ||
                         (entries && from_the_cache);
            if (!check)
            {
                made.append(value);
                if (!value.empty() && value.back() != ';')
                    made += ';';
            }
            items.clear();
            if (check)
                append_list_items(value, items);
            for (std::string_view item : items)
            {
                std::string_view written = item;
                if (!is_plain_item(item))
                {
                    std::vector<std::string> split = split_list(item);
                    written = split.size() == 1 ? written_id(split[0], owned) : std::string_view();
                }
                auto was = known.find(written);
                if (written.empty() || was == known.end() || !was->second.kept)
                    continue;
                made.append(written) += ';';
                if (entries && was->second.types.empty())
                    append_list_item(from_cache[written], type);
            }
            auto more = types.find(type);
            if (more != types.end())
            {
                for (std::string_view written : more->second)
                    made.append(written) += ';';
                types.erase(more);
            }
            index.lines.push_back({std::string(type), at, made.size() - at});
            made += '\n';
        }
        for (const auto &[type, ids] : types)
        {
            size_t at = made.size();
            made.append(type) += '=';
            for (std::string_view written : ids)
                made.append(written) += ';';
            index.lines.push_back({std::string(type), at, made.size() - at});
            made += '\n';
        }
    }
    if (!entries)
        return;
    *entries = "[Entries]\n";
    for (const row &r : rows)
    {
        auto cached = r.types.empty() ? from_cache.find(r.written) : from_cache.end();
        append_entry_line(*entries, r.ino, r.written,
                          cached != from_cache.end() ? std::string_view(cached->second) : r.types);
    }
}

/* The Entry lines of a walk whose types the cache gives. */
std::string entry_lines(const folder_walk &w)
{
    std::string entries = "[Entries]\n";
    std::deque<std::string> owned;
    for (const walked_entry &e : w.entries)
    {
        std::string_view written = written_id(w.id_of(e), owned);
        if (!written.empty())
            append_entry_line(entries, e.ino, written, {});
    }
    return entries;
}

/* The table of a saved index of the entries, whose parts are read when a type asks for one of
 * their lines. */
void take_saved_index(int store, const std::string &folder, saved_record &record,
                      folder_index &index)
{
    index.lines = std::move(record.lines);
    index.line_part = std::move(record.line_part);
    for (uint32_t &part : index.line_part)
        part++;
    index.saved.resize(record.parts);
    index.store = store;
    index.folder = folder;
    index.generation = record.generation;
}

/* Whether the types of a saved list, as written, hold `type`. */
bool lists_type(std::string_view types, std::string_view type)
{
    for (size_t from = 0, semi; (semi = types.find(';', from)) != std::string_view::npos;
         from = semi + 1)
        if (types.substr(from, semi - from) == type)
            return true;
    return false;
}

/*
 * The index of a folder changed too lately for a new one to be saved (settled_for_saving):
 * the saved index of its entries (whose parts are read when a type asks for one of their
 * lines) or the cache it was made with, while that is as it was, less the entries that the
 * walk no longer has as they were, with those it has that the record does not know read now.
 * Only an index to be saved is made whole. False where the record cannot serve so.
 */
bool index_with_changes(int store, const std::string &folder, saved_record &record,
                        const std::string &stamp, mapped_text &cache, const folder_walk &w,
                        folder_index &index)
{
    bool from_cache = !record.cache.empty();
    if (from_cache && (record.cache != stamp || cache.text().empty()))
        return false;
    store_entry held;
    known_entries known;
    if (!read_known_entries(store, folder, held, known) || known.empty())
        return false;
    std::deque<std::string> owned;
    std::string text;
    for (const walked_entry &e : w.entries)
    {
        std::string_view written = written_id(w.id_of(e), owned);
        if (written.empty())
            continue;
        if (kept_entry(known, written, e))
            continue;
        folder_index::read_entry &entry = index.read_since.emplace_back();
        entry.written = written;
        index.entries_read++;
        read_entry_types(w, e, text, entry.types);
    }
    for (const auto &[written, was] : known)
        if (!was.kept)
            index.gone.emplace(written);
    if (from_cache)
    {
        index.file = std::move(cache);
        index.lines = std::move(record.lines);
    }
    else
        take_saved_index(store, folder, record, index);
    index.source = "entries";
    return true;
}

} // namespace

std::string_view folder_index::part_text(size_t part)
{
    if (part == 0)
        return !made.empty() ? std::string_view(made) : file.text();
    saved_part &p = saved[part - 1];
    if (!p.read)
    {
        p.read = true;
        store_entry entry;
        if (read_part(store, folder, generation, part - 1, entry))
        {
            p.bytes = entry.contents;
            p.text = entry.payload;
        }
    }
    return p.text;
}

bool folder_index::items_of(const std::string &type, std::vector<std::string_view> &items)
{
    std::string_view value;
    size_t first = items.size();
    for (size_t i = 0; i < lines.size(); i++)
    {
        if (lines[i].type != type)
            continue;
        if (!mime_cache_line_value(part_text(line_part.empty() ? 0 : line_part[i]), lines[i],
                                   value))
            return false;
        append_list_items(value, items);
    }
    if (!gone.empty())
        items.erase(std::remove_if(items.begin() + (std::ptrdiff_t)first, items.end(),
                                   [&](std::string_view item) { return gone.count(item) != 0; }),
                    items.end());
    for (const read_entry &e : read_since)
        if (lists_type(e.types, type))
            items.push_back(e.written);
    return true;
}

DWORD index_folder(const std::string &folder, int store, folder_index &index, bool from_entries)
{
    timespec walk_start;
    clock_gettime(CLOCK_REALTIME, &walk_start);
    saved_record record;
    bool have_record = store >= 0 && !from_entries && load_record(store, folder, record);
    std::vector<stored_dependency> tree;
    folder_walk w;
    bool walked = false;
    if (have_record && record.entry.unchanged_below(folder))
        tree = tree_of(record.entry);
    else
    {
        if (DWORD err = walk(folder, w))
            return err;
        walked = true;
        tree = w.tree;
    }
    bool may_save = walked && w.complete && store >= 0 && settled(tree, walk_start);

    std::string cache_path = folder + "/mimeinfo.cache";
    struct stat cache;
    bool cache_there = stat(cache_path.c_str(), &cache) == 0;
    std::string stamp = cache_there ? cache_stamp(cache) : "";
    mapped_text text;
    /* An incomplete walk may have missed a subfolder newer than the cache. */
    bool from_cache = !from_entries && (!walked || w.complete) && cache_there &&
                      newer_than_tree(cache, tree) &&
                      map_regular_file(cache_path, text, max_cache) == 0;
    /* The table of a cache already checked, or the check of every line now. */
    if (from_cache && !walked && have_record && record.cache == stamp)
        index.lines = std::move(record.lines);
    else if (from_cache)
        from_cache = mime_cache_lines(text.text(), index.lines) == 0;
    if (from_cache)
    {
        index.file = std::move(text);
        index.source = "mimeinfo.cache";
        if (may_save)
            save_cache_record(store, folder, tree, stamp, index.lines, entry_lines(w));
        return 0;
    }
    if (!walked && record.cache.empty())
    {
        take_saved_index(store, folder, record, index);
        index.source = "saved index";
        return 0;
    }
    if (!walked)
    {
        if (DWORD err = walk(folder, w))
            return err;
        may_save = w.complete && settled(w.tree, walk_start);
    }
    /* The cache the record was made with, while it is as it was. */
    if (have_record && !record.cache.empty() && record.cache == stamp && text.text().empty())
        map_regular_file(cache_path, text, max_cache);
    if (have_record && !may_save &&
        index_with_changes(store, folder, record, stamp, text, w, index))
        return 0;
    known_entries known;
    base_lines base;
    bool have_base = false;
    store_entry held;
    std::vector<store_entry> held_parts;
    if (have_record)
    {
        std::string_view cache_text = record.cache == stamp ? text.text() : std::string_view();
        have_base =
            read_previous_index(store, folder, record, cache_text, held, held_parts, known, base);
    }
    index.source = "entries";
    std::string entries;
    index_entries(w, known, have_base ? &base : nullptr, !record.cache.empty(), index,
                  may_save ? &entries : nullptr);
    if (may_save)
        save_entries_record(store, folder, w.tree, index.lines, index.made, entries, walk_start);
    return 0;
}

} // namespace kelp::posix::xdg
