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
 * removing or renaming a subfolder changes its parent's times. For a folder without a trusted
 * cache, the record also holds the index made from its entries, in the format of
 * mimeinfo.cache, valid as long as the record. A record is saved only from a walk of folders
 * left alone for 2 s (the step of the coarsest file times), only when every folder name in it
 * can be written back as it was read (no ';', '\\' or control bytes), and only up to 4 MiB;
 * it is read only from a regular file of the user that no one else may write, in a folder of
 * the same kind. Entries whose file name holds a backslash are left out of a made index.
 *
 * An entry rewritten in place, without a rename, changes neither its folder nor the cache: an
 * index may then name an entry that no longer lists the type, or miss one that now does,
 * until the folder next changes. The caller reads every entry it launches and checks its
 * type there, so a stale index costs at most a better candidate, never a wrong one.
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
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace kelp::posix::xdg
{
namespace
{

constexpr int max_depth = 8;
constexpr size_t max_names = 20000;
constexpr size_t max_entry_size = 1 << 20;
constexpr size_t max_record = 4 << 20;
constexpr char record_header[] = "[Kelp Application Folder 1]\n";

struct folder_state
{
    std::string rel; /* below the folder; "." for the folder itself */
    struct stat st;
};

struct folder_walk
{
    std::vector<folder_state> tree;
    std::vector<std::pair<std::string, std::string>> entries; /* id, path */
    bool complete = true; /* every name seen, no folder too deep or unreadable */
};

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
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
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            if (++names > max_names)
                return w.complete = false, 0;
            std::string path = next.path + "/" + name;
            /* The entry type from the folder saves a stat; links need one. */
            bool is_dir = e->d_type == DT_DIR, is_file = e->d_type == DT_REG;
            struct stat target;
            if (!is_dir && !is_file && stat(path.c_str(), &target) == 0)
            {
                is_dir = S_ISDIR(target.st_mode);
                is_file = S_ISREG(target.st_mode);
            }
            if (is_dir && next.depth < max_depth)
                pending.push_back({path, next.rel == "." ? name : next.rel + "/" + name,
                                   next.id_prefix + name + "-", next.depth + 1});
            else if (is_dir)
                w.complete = false;
            else if (is_file && ends_with(name, ".desktop"))
                w.entries.push_back({next.id_prefix + name, path});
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

struct saved_record
{
    mapped_text text;
    bool has_types = false; /* the index of the entries, not only the tree */
};

/* The record of `folder` in the folder `store` while every folder in it is unchanged. */
bool load_record(int store, const std::string &folder, saved_record &record,
                 std::vector<folder_state> &tree)
{
    descriptor saved{openat(store, record_name(folder).c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    struct stat file;
    if (saved.fd < 0 || stat_descriptor(saved.fd, &file) != 0 || !S_ISREG(file.st_mode) ||
        file.st_uid != geteuid() || (file.st_mode & (S_IWGRP | S_IWOTH)) ||
        (size_t)file.st_size > max_record)
        return false;
    mapped_text mapped;
    if (mapped.map(saved.fd, (size_t)file.st_size) != 0)
        return false;
    std::string_view text = mapped.text();
    if (text.compare(0, strlen(record_header), record_header) != 0)
        return false;
    std::string named_folder;
    std::vector<std::string> states;
    bool has_types = false;
    /* The index that follows is read by its own reader. */
    size_t types_at = text.find("\n[MIME Cache]\n");
    std::string_view head =
        text.substr(0, types_at == std::string_view::npos ? types_at : types_at + 1);
    bool ok =
        parse_key_file(head,
                       [&](std::string_view group, std::string_view key, std::string_view value)
                       {
                           if (group != "Kelp Application Folder 1")
                               return;
                           if (key == "Folder")
                               named_folder = value;
                           else if (key == "Tree")
                               states.emplace_back(value);
                           else if (key == "Types")
                               has_types = value == "entries";
                       });
    if (!ok || named_folder != folder || states.empty())
        return false;
    std::vector<folder_state> found;
    for (const std::string &state : states)
    {
        /* six fields of the state, then the folder's name below `folder`, which has no ';' */
        size_t name_at = std::string::npos, from = 0;
        for (int field = 0; field < 6; field++, from = name_at + 1)
            if ((name_at = state.find(';', from)) == std::string::npos)
                return false;
        std::string rel = state.substr(name_at + 1);
        std::string path = folder;
        if (rel != ".")
            path.append("/").append(rel);
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            state_text(st) != state.substr(0, name_at))
            return false;
        found.push_back({rel, st});
    }
    record.text = std::move(mapped);
    record.has_types = has_types;
    tree = std::move(found);
    return true;
}

/* Saves the record; any failure only means that the next process walks the folder again. */
void save_record(int store, const std::string &folder, const std::vector<folder_state> &tree,
                 const std::string *types)
{
    if (!is_plain_value(folder))
        return;
    std::string text = record_header;
    text += "Folder=" + folder + "\n";
    for (const folder_state &f : tree)
    {
        if (!is_plain_value(f.rel))
            return;
        text += "Tree=" + state_text(f.st) + ";" + f.rel + "\n";
    }
    text += types ? "Types=entries\n" : "Types=cache\n";
    if (types)
        text += *types;
    if (text.size() > max_record)
        return;
    kelp::posix::replace_cache_file(store, record_name(folder), text);
}

/* The index of the entries themselves. */
void index_entries(const folder_walk &w, folder_index &index)
{
    std::map<std::string, std::vector<std::string>> types;
    std::string text;
    for (const auto &[id, path] : w.entries)
    {
        desktop_entry entry;
        index.entries_read++;
        if (read_regular_file(path, text, max_entry_size) != 0 ||
            !parse_desktop_entry_types(text, entry) || !entry.application || entry.hidden)
            continue;
        std::set<std::string> listed;
        for (const std::string &type : entry.mime_types)
        {
            /* No MIME type has what a key cannot hold: such a value names nothing we look up. */
            if (is_plain_key(type) && listed.insert(type).second)
                types[type].push_back(id);
        }
    }
    index.made = mime_cache_text(types);
}

} // namespace

DWORD index_folder(const std::string &folder, int store, folder_index &index, bool from_entries)
{
    timespec walk_start;
    clock_gettime(CLOCK_REALTIME, &walk_start);
    saved_record record;
    std::vector<folder_state> tree;
    folder_walk w;
    bool walked = false;
    if (store < 0 || from_entries || !load_record(store, folder, record, tree))
    {
        if (DWORD err = walk(folder, w))
            return err;
        walked = true;
        tree = w.tree;
    }
    bool may_save = walked && w.complete && store >= 0 && settled(tree, walk_start);

    std::string cache_path = folder + "/mimeinfo.cache";
    struct stat cache;
    mapped_text text;
    /* An incomplete walk may have missed a subfolder newer than the cache. */
    if (!from_entries && (!walked || w.complete) && stat(cache_path.c_str(), &cache) == 0 &&
        !before(cache.st_ctim, latest_change(tree)) && map_regular_file(cache_path, text) == 0)
    {
        index.file = std::move(text);
        index.source = "mimeinfo.cache";
        if (may_save)
            save_record(store, folder, tree, nullptr);
        return 0;
    }
    if (!walked && record.has_types)
    {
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
    index.source = "entries";
    index_entries(w, index);
    if (may_save)
        save_record(store, folder, w.tree, &index.made);
    return 0;
}

} // namespace kelp::posix::xdg
