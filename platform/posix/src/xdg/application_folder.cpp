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
 * The subfolders are known from the folder's record, kept in the store (files/cache_store.h)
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
#include "core/core.h"
#include "desktop_entry.h"
#include "files/cache_store.h"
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
/* The first line of a record's payload: its format. */
constexpr char record_header[] = "[Kelp Application Folder 2]\n";

struct walked_entry
{
    std::string id;
    size_t folder;  /* in the walk's paths */
    size_t name_at; /* where the file's name begins in the id */
    ino_t ino;      /* as the folder listing gave it */
};

struct folder_walk
{
    std::vector<stored_dependency> tree; /* the folders below the folder ("." itself) */
    std::vector<std::string> paths;      /* of the folders, in tree order */
    std::vector<walked_entry> entries;
    bool complete = true; /* every name seen, no folder too deep or unreadable */

    std::string path_of(const walked_entry &e) const
    {
        return paths[e.folder] + "/" + e.id.substr(e.name_at);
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
                w.entries.push_back(
                    {next.id_prefix + e->d_name, w.paths.size() - 1, next.id_prefix.size(), ino});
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

/* The keys of a folder's record in the store: the record itself (the stamps of the folders, and
 * the table of the types), the parts that hold the lines of an index made from the entries,
 * and the entries with their inodes and types. A NUL is in no folder's path. */
std::string part_key(const std::string &folder, size_t part)
{
    return folder + std::string("\0part ", 6) + std::to_string(part);
}

std::string entries_key(const std::string &folder)
{
    return folder + std::string("\0entries", 8);
}

/* The parts are made about this large, so that a request reads a few small ones. */
constexpr size_t part_size = 64 << 10;
constexpr size_t max_parts = 4096;

/* A record as the store gave it: its folders' stamps are the entry's dependencies. */
struct saved_record
{
    store_file file;
    store_entry entry;
    std::string_view cache;      /* the stamp of the cache the lines are in, or empty */
    std::string_view generation; /* which save the parts must come from */
    std::vector<mime_cache_line> lines;
    std::vector<uint32_t> line_part; /* for an index made from the entries: the line's part */
    size_t parts = 0;
};

/* The record of `folder` in the folder `store`: the table of its types. */
bool load_record(int store, const std::string &folder, saved_record &record)
{
    record.file = store_file::read(store, store_file_name(folder).c_str());
    if (!record.file.find(folder, record.entry) || !record.entry.dependencies())
        return false;
    std::string_view text = record.entry.payload;
    if (text.compare(0, strlen(record_header), record_header) != 0)
        return false;
    size_t at = strlen(record_header);
    bool in_types = false;
    while (at < text.size())
    {
        std::string_view line = next_line(text, at);
        if (line == "[Types]" && !in_types)
        {
            in_types = true;
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return false;
        std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
        if (!in_types)
        {
            if (key == "Cache")
                record.cache = value;
            else if (key == "Generation")
                record.generation = value;
            continue;
        }
        /* [part;]at;size */
        mime_cache_line l{std::string(key), 0, 0};
        size_t part = 0, semi = value.find(';');
        if (record.cache.empty())
        {
            if (semi == std::string_view::npos || !parse_number(value.substr(0, semi), part) ||
                part >= max_parts)
                return false;
            value.remove_prefix(semi + 1);
            semi = value.find(';');
            record.line_part.push_back((uint32_t)part);
            record.parts = std::max(record.parts, part + 1);
        }
        if (semi == std::string_view::npos || !parse_number(value.substr(0, semi), l.at) ||
            !parse_number(value.substr(semi + 1), l.size))
            return false;
        record.lines.push_back(std::move(l));
    }
    return in_types && (!record.cache.empty() || !record.generation.empty());
}

/* The folders of the record as stamped. */
std::vector<stored_dependency> tree_of(const store_entry &entry)
{
    std::vector<stored_dependency> tree;
    for (size_t i = 0; i < entry.dependencies(); i++)
        tree.push_back({std::string(entry.dependency_name(i)), entry.stamp(i)});
    return tree;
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

/* What a record knew of each entry, by id as the record writes it: its inode, the types the
 * record lists for it (none where the cache gave them), and whether the walk has it still. */
struct known_entry
{
    ino_t ino = 0;
    std::string_view types;
    bool kept = false;
};
using known_entries = std::unordered_map<std::string_view, known_entry>;

/* The entries that the saved `text` lists. */
void load_known_entries(std::string_view text, known_entries &known)
{
    size_t at = 0;
    if (next_line(text, at) != "[Entries]")
        return;
    /* about the size of the shortest line of a real entry */
    known.reserve(text.size() / 48);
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
}

/* The lines of the previous index, by type, as their values are written: in the cache the
 * record was made with, or in the record's parts. */
using base_lines = std::vector<std::pair<std::string_view, std::string_view>>;

/* Saves the record of a folder whose types the cache at `cache` (its stamp) gives, with the
 * lines `lines` in it, and the entries; any failure only means that the next process walks
 * the folder again. */
void save_cache_record(int store, const std::string &folder,
                       const std::vector<stored_dependency> &tree, const std::string &cache,
                       const std::vector<mime_cache_line> &lines, const std::string &entries)
{
    std::string text = record_header;
    text += "Cache=" + cache + "\n[Types]\n";
    for (const mime_cache_line &l : lines)
        /* No MIME type has what a key cannot hold: such a line names nothing we look up. */
        if (is_plain_key(l.type))
            text += l.type + "=" + std::to_string(l.at) + ";" + std::to_string(l.size) + "\n";
    save_entries(store, store_file_name(entries_key(folder)).c_str(),
                 {{entries_key(folder), tree, entries}}, 1);
    save_entries(store, store_file_name(folder).c_str(), {{folder, tree, text}}, 1);
}

/* Saves the record of a folder whose types the index made from its entries gives: its lines
 * spread over parts by type, the table saved last, so that a reader that finds it finds its
 * parts; a part left from another save has another generation. */
void save_entries_record(int store, const std::string &folder,
                         const std::vector<stored_dependency> &tree, const folder_index &index,
                         const std::string &entries, const timespec &walk_start)
{
    std::string generation = std::to_string((long long)walk_start.tv_sec) + "." +
                             std::to_string(walk_start.tv_nsec) + "." + std::to_string(getpid());
    size_t parts = std::min(max_parts, 1 + index.made.size() / part_size);
    std::vector<std::string> texts(parts, "Generation=" + generation + "\n[MIME Cache]\n");
    std::string table = record_header;
    table += "Generation=" + generation + "\n[Types]\n";
    for (const mime_cache_line &l : index.lines)
    {
        if (!is_plain_key(l.type))
            continue;
        size_t part = std::hash<std::string>()(l.type) % parts;
        table += l.type + "=" + std::to_string(part) + ";" + std::to_string(texts[part].size()) +
                 ";" + std::to_string(l.size) + "\n";
        texts[part].append(index.made, l.at, l.size) += '\n';
    }
    for (size_t part = 0; part < parts; part++)
        if (!save_entries(store, store_file_name(part_key(folder, part)).c_str(),
                          {{part_key(folder, part), tree, texts[part]}}, 1))
            return;
    save_entries(store, store_file_name(entries_key(folder)).c_str(),
                 {{entries_key(folder), tree, entries}}, 1);
    save_entries(store, store_file_name(folder).c_str(), {{folder, tree, table}}, 1);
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
        std::string_view written = written_id(e.id, owned);
        if (written.empty())
            continue;
        auto was = known.find(written);
        if (was != known.end() && was->second.ino == e.ino && e.ino != 0)
        {
            was->second.kept = true;
            if (!base)
                add(written, was->second.types);
            rows.push_back({e.ino, written, was->second.types});
            continue;
        }
        desktop_entry entry;
        std::string &list = owned.emplace_back();
        index.entries_read++;
        if (read_regular_file(w.path_of(e), text, max_entry_size) == 0 &&
            parse_desktop_entry_types(text, entry) && entry.application && !entry.hidden)
            for (const std::string &type : entry.mime_types)
                /* No MIME type has what a key cannot hold: it names nothing we look up. */
                if (is_plain_key(type))
                    append_list_item(list, type);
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
        std::string_view written = written_id(e.id, owned);
        if (!written.empty())
            append_entry_line(entries, e.ino, written, {});
    }
    return entries;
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
        std::string key = part_key(folder, part - 1);
        store_file in = store_file::read(store, store_file_name(key).c_str());
        store_entry entry;
        std::string header = "Generation=" + generation + "\n";
        if (in.find(key, entry) && entry.payload.compare(0, header.size(), header) == 0)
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
    for (size_t i = 0; i < lines.size(); i++)
    {
        if (lines[i].type != type)
            continue;
        if (!mime_cache_line_value(part_text(line_part.empty() ? 0 : line_part[i]), lines[i],
                                   value))
            return false;
        append_list_items(value, items);
    }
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
        /* The parts are read when a type asks for one of their lines. */
        index.lines = std::move(record.lines);
        index.line_part = std::move(record.line_part);
        for (uint32_t &part : index.line_part)
            part++;
        index.saved.resize(record.parts);
        index.store = store;
        index.folder = folder;
        index.generation = record.generation;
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
    base_lines base;
    bool have_base = false;
    std::vector<store_entry> parts; /* hold the bytes that `base` views */
    store_entry saved_entries;
    std::string key = entries_key(folder);
    if (have_record &&
        store_file::read(store, store_file_name(key).c_str()).find(key, saved_entries))
    {
        if (!record.cache.empty())
        {
            /* The lines of the cache the record was made with, while it is as it was. */
            have_base =
                record.cache == stamp &&
                (!text.text().empty() || map_regular_file(cache_path, text, max_cache) == 0);
            for (const mime_cache_line &l : record.lines)
                if (have_base &&
                    !mime_cache_line_value(text.text(), l, base.emplace_back(l.type, "").second))
                    have_base = false;
        }
        else
        {
            /* The record's parts, each of the same save. */
            have_base = true;
            std::string header = "Generation=" + std::string(record.generation) + "\n";
            for (size_t part = 0; have_base && part < record.parts; part++)
            {
                std::string name = part_key(folder, part);
                have_base = store_file::read(store, store_file_name(name).c_str())
                                .find(name, parts.emplace_back()) &&
                            parts.back().payload.compare(0, header.size(), header) == 0;
            }
            for (size_t i = 0; have_base && i < record.lines.size(); i++)
                have_base =
                    mime_cache_line_value(parts[record.line_part[i]].payload, record.lines[i],
                                          base.emplace_back(record.lines[i].type, "").second);
        }
        /* Without the lines of a cache, what the entries listed is not known. */
        if (have_base || record.cache.empty())
            load_known_entries(saved_entries.payload, known);
    }
    index.source = "entries";
    std::string entries;
    index_entries(w, known, have_base ? &base : nullptr, !record.cache.empty(), index,
                  may_save ? &entries : nullptr);
    if (may_save)
        save_entries_record(store, folder, w.tree, index, entries, walk_start);
    return 0;
}

} // namespace kelp::posix::xdg
