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
 * The subfolders are known from the folder's record, saved in the user's private cache
 * folder: the folder and every subfolder (up to a depth of 8) with its device, inode,
 * modification and change times. It is valid while each of them still has these: adding,
 * removing or renaming a subfolder changes its parent's times. The record also holds, for
 * every entry, its id and the inode its folder listing gave, and a table of where the lines
 * of each type lie: in mimeinfo.cache (with the cache's own stamp, so that a request reads
 * only the lines of its types and checks no more of the cache than those), or, for a folder
 * without a trusted cache, in the index made from its entries that follows in the record,
 * with the types of each entry. When the folder has changed and its cache is not trusted,
 * the entries whose id and inode the record has keep the types it gives them (its own, or
 * those of the cache it was made with, while that cache is unchanged); only the others are
 * read. An entry replaced by rename, as packages and desktop tools do, has a new inode.
 *
 * A record is saved only from a walk of folders left alone for 2 s (the step of the
 * coarsest file times), and only when every folder name in it can be written back as it was
 * read (no ';', '\\' or control bytes); it is read only from a regular file of the user that
 * no one else may write, in a folder of the same kind. Entries whose file name holds a
 * backslash are left out of a made index.
 *
 * An entry rewritten in place, without a rename, changes neither its folder, nor the cache,
 * nor its inode: an index may then name an entry that no longer lists the type, or miss one
 * that now does, until the entry is replaced. The caller reads every entry it launches and checks
 * its type there, so a stale index costs at most a better candidate, never a wrong one.
 */
#include "application_folder.h"
#include "core/core.h"
#include "desktop_entry.h"
#include "files/files.h"
#include "key_file.h"
#include "mimeinfo_cache.h"
#include "text_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kelp::posix::xdg
{
namespace
{

constexpr int max_depth = 8;
/* Bounds for a folder whose subfolders loop through links, far above any real desktop. */
constexpr size_t max_names = size_t{1} << 20;
constexpr size_t max_entry_size = 1 << 20;
/* The largest record and mimeinfo.cache read: a folder of a million entries has neither. */
constexpr size_t max_record = size_t{1} << 28;
constexpr char record_header[] = "[Kelp Application Folder 2]\n";

struct folder_state
{
    std::string rel; /* below the folder; "." for the folder itself */
    struct stat st;
};

struct walked_entry
{
    std::string id;
    size_t folder;  /* in the walk's paths */
    size_t name_at; /* where the file's name begins in the id */
    ino_t ino;      /* as the folder listing gave it */
};

struct folder_walk
{
    std::vector<folder_state> tree;
    std::vector<std::string> paths; /* of the folders, in tree order */
    std::vector<walked_entry> entries;
    bool complete = true; /* every name seen, no folder too deep or unreadable */

    std::string path_of(const walked_entry &e) const
    {
        return paths[e.folder] + "/" + e.id.substr(e.name_at);
    }
};

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool ends_with(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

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
        w.tree.push_back({next.rel, st});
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
                w.entries.push_back(
                    {next.id_prefix + e->d_name, w.paths.size() - 1, next.id_prefix.size(), ino});
        }
    }
    return 0;
}

/* Whether the walk may be saved for other processes: a change made in the same step of the
 * file times as the walk would leave the times as they were, and the record would miss it. */
bool settled(const std::vector<folder_state> &tree, const timespec &walk_start)
{
    for (const folder_state &f : tree)
    {
        timespec quiet_from = before(f.st.st_mtim, f.st.st_ctim) ? f.st.st_ctim : f.st.st_mtim;
        quiet_from.tv_sec += 2;
        if (before(walk_start, quiet_from))
            return false;
    }
    return true;
}

/* The newest modification time in the tree. */
timespec latest_change(const std::vector<folder_state> &tree)
{
    timespec latest{0, 0};
    for (const folder_state &f : tree)
        if (before(latest, f.st.st_mtim))
            latest = f.st.st_mtim;
    return latest;
}

/* FNV-1a: the name need not be secret, the folder named in the record decides. */
std::string record_name(const std::string &folder)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : folder)
        h = (h ^ c) * 0x100000001b3ull;
    char name[24];
    snprintf(name, sizeof(name), "%016llx", (unsigned long long)h);
    return name;
}

std::string state_text(const struct stat &st)
{
    char text[160];
    snprintf(text, sizeof(text), "%llu;%llu;%lld;%ld;%lld;%ld", (unsigned long long)st.st_dev,
             (unsigned long long)st.st_ino, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
             (long long)st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    return text;
}

/* A cache's stamp: its state and its size. */
std::string cache_stamp(const struct stat &st)
{
    return state_text(st) + ";" + std::to_string((unsigned long long)st.st_size);
}

template <typename Number> bool parse_number(std::string_view text, Number &n)
{
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
    return err == std::errc() && end == text.data() + text.size();
}

/* The next line of `text` from `at` (moved past it), without its line feed. */
std::string_view next_line(std::string_view text, size_t &at)
{
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos)
        eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    return line;
}

/* A record as it was saved; its tree is checked by tree_current. */
struct saved_record
{
    mapped_text text;
    std::vector<std::string_view> tree; /* the Tree values */
    std::string_view cache;             /* the stamp of the cache the lines are in, or empty */
    std::vector<mime_cache_line> lines; /* from [Types]: in the cache, or in the record */
    size_t entries_at = 0;              /* where [Entries] begins */
};

/* The record of `folder` in the folder `store`, up to its table of types. */
bool load_record(int store, const std::string &folder, saved_record &record)
{
    descriptor saved{openat(store, record_name(folder).c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    struct stat file;
    if (saved.fd < 0 || stat_descriptor(saved.fd, &file) != 0 || !S_ISREG(file.st_mode) ||
        file.st_uid != geteuid() || (file.st_mode & (S_IWGRP | S_IWOTH)) ||
        (size_t)file.st_size > max_record || record.text.map(saved.fd, (size_t)file.st_size) != 0)
        return false;
    std::string_view text = record.text.text();
    if (text.compare(0, strlen(record_header), record_header) != 0)
        return false;
    size_t at = strlen(record_header);
    bool named = false, in_types = false;
    while (at < text.size())
    {
        size_t line_at = at;
        std::string_view line = next_line(text, at);
        if (line == "[Types]" && !in_types)
        {
            in_types = true;
            continue;
        }
        if (in_types && (line == "[MIME Cache]" || line == "[Entries]"))
        {
            /* The lines of the record's own index lie below its header. */
            if (line == "[MIME Cache]")
                for (mime_cache_line &l : record.lines)
                    l.at += line_at;
            record.entries_at = line == "[Entries]" ? line_at : 0;
            return named && !record.tree.empty() && (line == "[Entries]") == !record.cache.empty();
        }
        size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return false;
        std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
        if (in_types)
        {
            size_t semi = value.find(';');
            mime_cache_line l{std::string(key), 0, 0};
            if (semi == std::string_view::npos || !parse_number(value.substr(0, semi), l.at) ||
                !parse_number(value.substr(semi + 1), l.size))
                return false;
            record.lines.push_back(std::move(l));
        }
        else if (key == "Folder")
            named = value == folder;
        else if (key == "Tree")
            record.tree.push_back(value);
        else if (key == "Cache")
            record.cache = value;
    }
    return false;
}

/* The tree of the record, while every folder in it is unchanged. */
bool tree_current(const std::string &folder, const saved_record &record,
                  std::vector<folder_state> &tree)
{
    std::vector<folder_state> found;
    for (std::string_view state : record.tree)
    {
        /* six fields of the state, then the folder's name below `folder`, which has no ';' */
        size_t name_at = std::string::npos, from = 0;
        for (int field = 0; field < 6; field++, from = name_at + 1)
            if ((name_at = state.find(';', from)) == std::string::npos)
                return false;
        std::string rel(state.substr(name_at + 1));
        std::string path = folder;
        if (rel != ".")
            path.append("/").append(rel);
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            state_text(st) != state.substr(0, name_at))
            return false;
        found.push_back({rel, st});
    }
    tree = std::move(found);
    return true;
}

/* An id as the record writes it, without the list's ';' after it: the id itself, or its
 * escaped form kept in `owned`; empty for one that cannot be written. */
std::string_view written_id(std::string_view id, std::deque<std::string> &owned)
{
    if (is_plain_item(id))
        return id;
    std::string written;
    if (!append_list_item(written, id))
        return {};
    written.pop_back();
    return owned.emplace_back(std::move(written));
}

/* What a record knew of each entry, by id as the record writes it: its inode, and the types
 * the record lists for it. */
struct known_entry
{
    ino_t ino = 0;
    std::string_view types;
};
using known_entries = std::unordered_map<std::string_view, known_entry>;

/* The entries of the record, from its text from `at`. With `cache` (the text of the cache
 * the record's lines are in, unchanged since), their types are those the cache gives them,
 * put in `cache_types` and viewed from `known`. */
void load_known_entries(std::string_view text, size_t at,
                        const std::vector<mime_cache_line> &cache_lines,
                        const std::string_view *cache, known_entries &known,
                        std::unordered_map<std::string, std::string> &cache_types)
{
    if (next_line(text, at) != "[Entries]")
        return;
    while (at < text.size())
    {
        std::string_view line = next_line(text, at);
        if (line.compare(0, 6, "Entry=") != 0)
            return;
        /* inode;id;types... */
        line.remove_prefix(6);
        size_t semi = line.find(';'), id_end = semi;
        known_entry entry;
        if (semi == std::string_view::npos || !parse_number(line.substr(0, semi), entry.ino))
            return;
        /* the id is written by append_list_item: its own ';' are escaped */
        while ((id_end = line.find(';', id_end + 1)) != std::string_view::npos &&
               line[id_end - 1] == '\\')
            ;
        if (id_end == std::string_view::npos)
            return;
        entry.types = line.substr(id_end + 1);
        known[line.substr(semi + 1, id_end - semi - 1)] = entry;
    }
    if (!cache)
        return;
    std::vector<std::string> ids;
    std::deque<std::string> owned;
    for (const mime_cache_line &l : cache_lines)
    {
        ids.clear();
        if (!mime_cache_line_ids(*cache, l, ids))
            return known.clear(), cache_types.clear();
        if (is_plain_key(l.type))
            for (const std::string &id : ids)
                append_list_item(cache_types[std::string(written_id(id, owned))], l.type);
    }
    for (auto &[id, entry] : known)
    {
        auto listed = cache_types.find(std::string(id));
        entry.types = listed == cache_types.end() ? std::string_view() : listed->second;
    }
}

/* What a record is made of: the tree, the entries with their inodes and, for an index made
 * from them, their types, and the lines of the types. */
struct record_parts
{
    const std::vector<folder_state> *tree;
    const std::string *cache; /* the stamp of the cache the lines are in, or null */
    const std::vector<mime_cache_line> *lines;
    std::string_view types_text; /* the index made from the entries, when there is no cache */
    std::string entries;         /* the Entry lines */
};

/* Saves the record; any failure only means that the next process walks the folder again. */
void save_record(int store, const std::string &folder, const record_parts &parts)
{
    if (!is_plain_value(folder))
        return;
    std::string text = record_header;
    text += "Folder=" + folder + "\n";
    for (const folder_state &f : *parts.tree)
    {
        if (!is_plain_value(f.rel))
            return;
        text += "Tree=" + state_text(f.st) + ";" + f.rel + "\n";
    }
    if (parts.cache)
        text += "Cache=" + *parts.cache + "\n";
    text += "[Types]\n";
    for (const mime_cache_line &l : *parts.lines)
        /* No MIME type has what a key cannot hold: such a line names nothing we look up. */
        if (is_plain_key(l.type))
            text += l.type + "=" + std::to_string(l.at) + ";" + std::to_string(l.size) + "\n";
    text += parts.types_text;
    text += "[Entries]\n";
    text += parts.entries;
    if (text.size() <= max_record)
        kelp::posix::replace_cache_file(store, record_name(folder), text);
}

/* The Entry line of an entry: its inode, its id and the types it lists, as written. */
void append_entry_line(std::string &entries, ino_t ino, std::string_view written,
                       std::string_view types)
{
    char number[24];
    auto end = std::to_chars(number, number + sizeof(number), (unsigned long long)ino).ptr;
    entries.append("Entry=").append(number, end - number) += ';';
    entries.append(written) += ';';
    entries.append(types) += '\n';
}

/* The index of the entries themselves, reading those that `known` does not give the types
 * of; their lines for the record in `entries`, when it is given. */
void index_entries(const folder_walk &w, const known_entries &known, folder_index &index,
                   std::string *entries)
{
    /* Every type and id is a view: into the record, the walk, or `owned`. */
    std::deque<std::string> owned;
    std::unordered_map<std::string_view, std::vector<std::string_view>> types(1024);
    std::vector<std::string_view> listed;
    std::string text;
    for (const walked_entry &e : w.entries)
    {
        std::string_view written = written_id(e.id, owned);
        if (written.empty())
            continue;
        std::string_view raw; /* the types as the record writes them, "a;b;" */
        auto was = known.find(written);
        if (was != known.end() && was->second.ino == e.ino && e.ino != 0)
            raw = was->second.types;
        else
        {
            desktop_entry entry;
            std::string &list = owned.emplace_back();
            index.entries_read++;
            if (read_regular_file(w.path_of(e), text, max_entry_size) == 0 &&
                parse_desktop_entry_types(text, entry) && entry.application && !entry.hidden)
                for (const std::string &type : entry.mime_types)
                    /* No MIME type has what a key cannot hold: it names nothing we look up. */
                    if (is_plain_key(type))
                        append_list_item(list, type);
            raw = list;
        }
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
        if (entries)
            append_entry_line(*entries, e.ino, written, raw);
    }
    index.made = mime_cache_text({types.begin(), types.end()}, &index.lines);
}

/* The Entry lines of a walk whose types the cache gives. */
std::string entry_lines(const folder_walk &w)
{
    std::string entries;
    std::deque<std::string> owned;
    for (const walked_entry &e : w.entries)
    {
        std::string_view written = written_id(e.id, owned);
        if (!written.empty())
            append_entry_line(entries, e.ino, written, {});
    }
    return entries;
}

} // namespace

bool folder_index::ids_of(const std::string &type, std::vector<std::string> &ids) const
{
    for (const mime_cache_line &l : lines)
        if (l.type == type && !mime_cache_line_ids(text(), l, ids))
            return false;
    return true;
}

DWORD index_folder(const std::string &folder, int store, folder_index &index, bool from_entries)
{
    timespec walk_start;
    clock_gettime(CLOCK_REALTIME, &walk_start);
    saved_record record;
    bool have_record = store >= 0 && !from_entries && load_record(store, folder, record);
    std::vector<folder_state> tree;
    folder_walk w;
    bool walked = false;
    if (!have_record || !tree_current(folder, record, tree))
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
                      !before(cache.st_ctim, latest_change(tree)) &&
                      map_regular_file(cache_path, text, max_record) == 0;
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
            save_record(store, folder, {&tree, &stamp, &index.lines, {}, entry_lines(w)});
        return 0;
    }
    if (!walked && record.cache.empty())
    {
        index.lines = std::move(record.lines);
        index.file = std::move(record.text);
        index.source = "saved index";
        return 0;
    }
    if (!walked)
    {
        if (DWORD err = walk(folder, w))
            return err;
        may_save = w.complete && settled(w.tree, walk_start);
    }
    known_entries known;
    std::unordered_map<std::string, std::string> cache_types;
    if (have_record)
    {
        /* The types that the record's cache gave, while that cache is as it was. */
        bool cache_kept =
            !record.cache.empty() && record.cache == stamp &&
            (!text.text().empty() || map_regular_file(cache_path, text, max_record) == 0);
        std::string_view cache_text = text.text(), saved = record.text.text();
        size_t entries_at = record.entries_at;
        if (!entries_at && (entries_at = saved.find("\n[Entries]\n")) != std::string_view::npos)
            entries_at++;
        if ((record.cache.empty() || cache_kept) && entries_at != std::string_view::npos)
            load_known_entries(saved, entries_at, record.lines, cache_kept ? &cache_text : nullptr,
                               known, cache_types);
    }
    index.source = "entries";
    std::string entries;
    index_entries(w, known, index, may_save ? &entries : nullptr);
    if (may_save)
        save_record(store, folder, {&w.tree, nullptr, &index.lines, index.made, entries});
    return 0;
}

} // namespace kelp::posix::xdg
