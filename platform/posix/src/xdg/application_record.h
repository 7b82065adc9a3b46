/*
 * The record of an applications/ folder, kept in the store (files/cache_store.h) beside the
 * saved listings: what application_folder.cpp saves of a folder for the next process, and how
 * its payloads are written and read. Three entries, each with the folder and its subfolders
 * as dependencies:
 *   the record (key: the folder): a table of where the line of each type lies, in the
 *     folder's mimeinfo.cache (with the cache's stamp) or in the parts below;
 *   the parts (the folder and "part N"): the lines of an index made from the entries, spread
 *     by type over parts of about 64 KiB, each with the generation of the save it belongs to;
 *   the entries (the folder and "entries"): for every entry, its inode as the folder listing
 *     gave it, its id, and the types it lists (none where the cache gives them).
 * Every id and type is written as append_list_item writes a list item.
 */
#ifndef KELP_POSIX_XDG_APPLICATION_RECORD_H
#define KELP_POSIX_XDG_APPLICATION_RECORD_H

#include "files/cache_store.h"
#include "mimeinfo_cache.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
#include <stdint.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelp::posix::xdg
{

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

/* The record of `folder` in the folder `store` (open_cache_folder): false when there is none
 * that reads. */
bool load_record(int store, const std::string &folder, saved_record &record);
/* The folders of the record as stamped. */
std::vector<stored_dependency> tree_of(const store_entry &entry);
/* Part `part` of the save `generation` of the record of `folder`, or false. */
bool read_part(int store, const std::string &folder, std::string_view generation, size_t part,
               store_entry &found);

/* A cache's stamp: its device, inode, times and size. */
std::string cache_stamp(const struct stat &st);

/* What a record knew of each entry, by id as the record writes it: its inode, the types the
 * record lists for it (none where the cache gave them), and whether the walk has it still. */
struct known_entry
{
    ino_t ino = 0;
    std::string_view types;
    bool kept = false;
};
using known_entries = std::unordered_map<std::string_view, known_entry>;

/* The lines of the previous index, by type, as their values are written. */
using base_lines = std::vector<std::pair<std::string_view, std::string_view>>;

/*
 * What the record of `folder` says of its entries, for a walk made after a change: the
 * entries it knew, viewing `held`, and into `base` the lines of the index it was made with,
 * viewing `held_parts`, or the cache's text `cache` (which the caller maps when the record
 * names a cache whose stamp is still `stamp`). False when there is no such base; `known` is
 * then filled only where the entries' own types were saved.
 */
bool read_previous_index(int store, const std::string &folder, const saved_record &record,
                         std::string_view cache, store_entry &held,
                         std::vector<store_entry> &held_parts, known_entries &known,
                         base_lines &base);

/* The entries the record of `folder` knew, viewing `held`, with their inodes (and their types
 * where they were saved), or false. */
bool read_known_entries(int store, const std::string &folder, store_entry &held,
                        known_entries &known);
/* An id as the record writes it, without the list's ';' after it: the id itself, or its
 * escaped form kept in `owned`; empty for one that cannot be written. */
std::string_view written_id(std::string_view id, std::deque<std::string> &owned);
/* The line of an entry in the payload of the entries ("[Entries]" and one such line each). */
void append_entry_line(std::string &entries, ino_t ino, std::string_view written,
                       std::string_view types);

/* Saves the record of a folder whose types the cache of stamp `cache` gives, with the lines
 * `lines` in it, and `entries`; any failure only means that the next process walks the folder
 * again. */
void save_cache_record(int store, const std::string &folder,
                       const std::vector<stored_dependency> &tree, const std::string &cache,
                       const std::vector<mime_cache_line> &lines, const std::string &entries);
/* Saves the record of a folder whose types the index `made` (its lines `lines`) made from its
 * entries gives, and `entries`. */
void save_entries_record(int store, const std::string &folder,
                         const std::vector<stored_dependency> &tree,
                         const std::vector<mime_cache_line> &lines, std::string_view made,
                         const std::string &entries, const timespec &walk_start);

} // namespace kelp::posix::xdg

#endif
