/*
 * mime.cache on any bytes, read as the database reads a folder's cache (the file in a mime/
 * folder, mapped by load()), with every lookup it serves: literal, suffix and glob matches of a
 * name, the target and the aliases of a type, its parents, and the database's answers built on
 * them. Whatever the offsets and counts say, each lookup ends, and every type or alias it
 * gives is one of the file's NUL-terminated strings (so it was read inside the file); the
 * database lists a type's names and ancestors once each, however the cache loops.
 *
 * Input: the file. The names looked up are a fixed set and, so that the fuzzer can reach
 * every entry, the file's own strings: as they stand, in upper case, with "*" filled in, and
 * behind another character.
 */
#include "fuzz_target.h"

#include "xdg/mime_cache.h"
#include "xdg/mime_database.h"

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <unistd.h>

using kelp::posix::xdg::mime_cache;
using kelp::posix::xdg::mime_database;

namespace
{

/* A mime/ folder of its own, for the process's life. */
struct folder
{
    kelp::fuzz::scratch_folder scratch{"mime-cache-fuzz"};
    const std::string root = scratch.path;
    std::string mime;

    folder()
    {
        mime = root + "/mime";
        std::filesystem::create_directories(mime);
    }

    std::string write(std::string_view bytes) const
    {
        std::string path = mime + "/mime.cache";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        FUZZ_CHECK(fd >= 0);
        FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size());
        close(fd);
        return path;
    }
};

/* The file's NUL-terminated strings, the first few distinct ones of a useful length. */
std::vector<std::string> strings_of(std::string_view file)
{
    std::set<std::string> seen;
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nul = file.find('\0'); nul != std::string_view::npos && out.size() < 32;
         start = nul + 1, nul = file.find('\0', start))
    {
        std::string s(file.substr(start, nul - start));
        if (!s.empty() && s.size() <= 256 && seen.insert(s).second)
            out.push_back(s);
    }
    return out;
}

std::string ascii_case(std::string s, bool upper)
{
    for (char &c : s)
        if (upper ? c >= 'a' && c <= 'z' : c >= 'A' && c <= 'Z')
            c = (char)(c ^ 0x20);
    return s;
}

} // namespace

KELP_FUZZ_TARGET(mime_cache)
{
    static folder dir;
    std::string_view file = kelp::fuzz::text(data, size);
    std::string path = dir.write(file);
    /* Read inside the file: one of its strings, NUL and all. */
    auto in_file = [&](std::string_view s)
    { return file.find(std::string(s) + '\0') != std::string_view::npos; };

    std::vector<std::string> strings = strings_of(file);
    std::vector<std::string> names{"notes.txt",     "a.C",      "a.c",    "Makefile",
                                   "makefile",      "x.tar.gz", "README", "README.md",
                                   "x.caf\xc3\xa9", "\xff",     "",       "a.TXT"};
    std::vector<std::string> types{"text/plain", "text/x-csrc", "application/x-gzip"};
    for (const std::string &s : strings)
    {
        std::string filled = s;
        for (char &c : filled)
            if (c == '*' || c == '?')
                c = 'x';
        names.insert(names.end(), {s, ascii_case(s, true), filled, "x" + s});
        types.push_back(s);
    }

    mime_cache cache;
    if (cache.open(path))
    {
        std::vector<mime_cache::glob_match> matches;
        for (const std::string &name : names)
        {
            std::string lower = ascii_case(name, false);
            matches.clear();
            cache.match_literals(name, lower, matches);
            for (const auto &m : matches)
                FUZZ_CHECK(in_file(m.type) && m.length == name.size() && m.weight <= 0xff);
            matches.clear();
            cache.match_suffixes(name, lower, matches);
            cache.match_patterns(name, matches);
            for (const auto &m : matches)
                FUZZ_CHECK(in_file(m.type) && m.weight <= 0xff);
        }
        std::vector<std::string_view> found;
        for (const std::string &type : types)
        {
            std::string_view target = cache.alias_target(type);
            FUZZ_CHECK(target.empty() || in_file(target));
            found.clear();
            cache.aliases_of(type, found);
            cache.parents(type, found);
            for (std::string_view s : found)
                FUZZ_CHECK(in_file(s));
        }
    }

    mime_database db;
    db.load({dir.mime});
    for (const std::string &name : names)
    {
        std::vector<std::string> found = db.types_for_name(name);
        FUZZ_CHECK(std::set<std::string>(found.begin(), found.end()).size() == found.size());
        for (const std::string &type : found)
            FUZZ_CHECK(in_file(type));
    }
    for (const std::string &type : types)
    {
        std::string canonical = db.unalias(type);
        FUZZ_CHECK(canonical == type || in_file(canonical));
        std::vector<std::string> names_of = db.names_of(type);
        FUZZ_CHECK(!names_of.empty() && names_of[0] == type);
        FUZZ_CHECK(std::set<std::string>(names_of.begin(), names_of.end()).size() ==
                   names_of.size());
        for (size_t i = 1; i < names_of.size(); i++)
            FUZZ_CHECK(in_file(names_of[i]) && db.unalias(names_of[i]) == type);
        std::vector<std::string> lineage = db.with_parents(type);
        FUZZ_CHECK(!lineage.empty() && lineage[0] == canonical);
        FUZZ_CHECK(std::set<std::string>(lineage.begin(), lineage.end()).size() == lineage.size());
        for (const std::string &t : lineage)
            FUZZ_CHECK(t == canonical || t == "text/plain" || t == "application/octet-stream" ||
                       in_file(t));
    }
    return 0;
}
