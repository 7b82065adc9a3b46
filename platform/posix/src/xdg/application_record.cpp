/*
 * The payloads of an applications/ folder's record (application_record.h): the table of the
 * types, the parts and the entries, written and read. Everything read is bounded by the
 * payload the store gave; a line that does not read makes the whole payload a miss.
 */
#include "application_record.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>

namespace kelp::posix::xdg
{
namespace
{

/* The first line of a record's payload: its format. */
constexpr char record_header[] = "[Kelp Application Folder 2]\n";

std::string state_text(const struct stat &st)
{
    char text[160];
    snprintf(text, sizeof(text), "%llu;%llu;%lld;%ld;%lld;%ld", (unsigned long long)st.st_dev,
             (unsigned long long)st.st_ino, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
             (long long)st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    return text;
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

} // namespace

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

std::vector<stored_dependency> tree_of(const store_entry &entry)
{
    std::vector<stored_dependency> tree;
    for (size_t i = 0; i < entry.dependencies(); i++)
        tree.push_back({std::string(entry.dependency_name(i)), entry.stamp(i)});
    return tree;
}

bool read_part(int store, const std::string &folder, std::string_view generation, size_t part,
               store_entry &found)
{
    std::string key = part_key(folder, part);
    std::string header = "Generation=" + std::string(generation) + "\n";
    return store_file::read(store, store_file_name(key).c_str()).find(key, found) &&
           found.payload.compare(0, header.size(), header) == 0;
}

std::string cache_stamp(const struct stat &st)
{
    return state_text(st) + ";" + std::to_string((unsigned long long)st.st_size);
}

/* The saved entries of `folder`, or false. */
bool find_entries(int store, const std::string &folder, store_entry &held)
{
    std::string key = entries_key(folder);
    return store_file::read(store, store_file_name(key).c_str()).find(key, held);
}

bool read_known_entries(int store, const std::string &folder, store_entry &held,
                        known_entries &known)
{
    if (!find_entries(store, folder, held))
        return false;
    load_known_entries(held.payload, known);
    return true;
}

bool read_previous_index(int store, const std::string &folder, const saved_record &record,
                         std::string_view cache, store_entry &held,
                         std::vector<store_entry> &held_parts, known_entries &known,
                         base_lines &base)
{
    if (!find_entries(store, folder, held))
        return false;
    bool have_base = true;
    if (!record.cache.empty())
    {
        /* The lines of the cache the record was made with. */
        have_base = !cache.empty();
        for (const mime_cache_line &l : record.lines)
            if (have_base && !mime_cache_line_value(cache, l, base.emplace_back(l.type, "").second))
                have_base = false;
    }
    else
    {
        /* The record's parts, each of the same save. */
        for (size_t part = 0; have_base && part < record.parts; part++)
            have_base =
                read_part(store, folder, record.generation, part, held_parts.emplace_back());
        for (size_t i = 0; have_base && i < record.lines.size(); i++)
            have_base =
                mime_cache_line_value(held_parts[record.line_part[i]].payload, record.lines[i],
                                      base.emplace_back(record.lines[i].type, "").second);
    }
    /* Without the lines of a cache, what the entries listed is not known. */
    if (have_base || record.cache.empty())
        load_known_entries(held.payload, known);
    if (!have_base)
        base.clear();
    return have_base;
}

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

void append_entry_line(std::string &entries, ino_t ino, std::string_view written,
                       std::string_view types)
{
    char number[24];
    auto end = std::to_chars(number, number + sizeof(number), (unsigned long long)ino).ptr;
    entries.append("Entry=").append(number, end - number) += ';';
    entries.append(written) += ';';
    entries.append(types) += '\n';
}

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

void save_entries_record(int store, const std::string &folder,
                         const std::vector<stored_dependency> &tree,
                         const std::vector<mime_cache_line> &lines, std::string_view made,
                         const std::string &entries, const timespec &walk_start)
{
    std::string generation = std::to_string((long long)walk_start.tv_sec) + "." +
                             std::to_string(walk_start.tv_nsec) + "." + std::to_string(getpid());
    size_t parts = std::min(max_parts, 1 + made.size() / part_size);
    std::vector<std::string> texts(parts, "Generation=" + generation + "\n[MIME Cache]\n");
    std::string table = record_header;
    table += "Generation=" + generation + "\n[Types]\n";
    for (const mime_cache_line &l : lines)
    {
        if (!is_plain_key(l.type))
            continue;
        size_t part = std::hash<std::string>()(l.type) % parts;
        table += l.type + "=" + std::to_string(part) + ";" + std::to_string(texts[part].size()) +
                 ";" + std::to_string(l.size) + "\n";
        texts[part].append(made.substr(l.at, l.size)) += '\n';
    }
    for (size_t part = 0; part < parts; part++)
        if (!save_entries(store, store_file_name(part_key(folder, part)).c_str(),
                          {{part_key(folder, part), tree, texts[part]}}, 1))
            return;
    save_entries(store, store_file_name(entries_key(folder)).c_str(),
                 {{entries_key(folder), tree, entries}}, 1);
    save_entries(store, store_file_name(folder).c_str(), {{folder, tree, table}}, 1);
}

} // namespace kelp::posix::xdg
