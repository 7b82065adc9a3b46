/*
 * The shared-mime-info database (Shared MIME-info Database specification 0.21), read from
 * its text files or its folders' caches, and the type of a file from its name and content.
 *
 * globs2 lines are "weight:type:pattern[:flags...]"; the flag "cs" makes a pattern
 * case-sensitive, the rest match ignoring case; a pattern "__NOGLOBS__" drops the type's
 * globs from less important folders.
 *
 * The type of a file is settled as the database's own regression tests expect it, which is
 * also what GLib does. This departs in three places from the checking order that the text of
 * the Shared MIME-info standard recommends, and the database's definitions rely on the first
 * two:
 *  - The name's globs are all kept, whatever their weight, not only the heaviest: a
 *    lighter glob is often there for a type that only the content can confirm (*.asc is
 *    text/plain at weight 50 and application/pgp-keys at 10, whose magic finds the key).
 *  - A content match of priority 80 or more wins over every glob: such rules are written
 *    to be sure (a StarWriter document named .sdw, though another type's *.sdw is heavier).
 *  - Of the suffixes that fit a name only the longest count, even when a shorter one is
 *    heavier; a.tar.gz is not read to choose between *.tar.gz and *.gz.
 * The name alone decides only when its globs give one type; else the first bytes are
 * read, and a content match below priority 80 picks the first glob type (heaviest first)
 * that is that type or a subclass of it, else the heaviest glob type stands. Without a
 * glob, the content match, else text/plain or application/octet-stream by the first bytes.
 */
#include "mime_database.h"
#include "core/core.h"
#include "key_file.h"
#include "text_file.h"

#include <algorithm>
#include <memory>
#include <tuple>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace kelp::posix::xdg
{
namespace
{

/* How much of a file tells text from other data, where no content rule matched. */
constexpr size_t text_probe = 128;
/* A content match this sure overrides the name. */
constexpr int decisive_priority = 80;

std::string ascii_lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = (char)(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return out;
}

/* Calls fn for each line, without its line end. */
template <typename F> void for_each_line(std::string_view text, F fn)
{
    while (!text.empty())
    {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty() && line.front() != '#' && line.size() <= max_key_file_line)
            fn(line);
    }
}

/* A MIME type is "media/subtype" without blanks or colons. */
bool is_type_name(std::string_view type)
{
    size_t slash = type.find('/');
    return slash != std::string_view::npos && slash > 0 && slash + 1 < type.size() &&
           type.find_first_of(" \t:", 0) == std::string_view::npos &&
           type.find('/', slash + 1) == std::string_view::npos;
}

bool has_wildcard(std::string_view s)
{
    return s.find_first_of("*?[") != std::string_view::npos;
}

/* Two blank-separated words, as the aliases and subclasses files hold them. */
bool split_pair(std::string_view line, std::string &first, std::string &second)
{
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos)
        return false;
    first = line.substr(0, blank);
    second = line.substr(blank + 1);
    return is_type_name(first) && is_type_name(second);
}

/* Text as the database tells it from other data: no control characters in the first bytes
 * but the blanks and line and page breaks (and backspace, which old manual pages use for bold
 * type); bytes from 0x80 up are allowed, UTF-8 text has them. */
bool looks_like_text(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
    {
        unsigned char c = p[i];
        bool layout = c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\b';
        if ((c < 0x20 && !layout) || c == 0x7f)
            return false;
    }
    return true;
}

/* A name's globs as the lookup wants them: the matches of one kind of pattern (literal, suffix
 * or other), less those that a damaged cache gives wrongly; of the suffixes only the longest
 * of each case (*.tar.gz, not also *.gz), as a longer suffix is the more specific. Then by
 * weight, longer pattern and case sensitivity, the first read first among equals; each type
 * once. */
std::vector<std::string> ordered_types(std::vector<mime_cache::glob_match> &matches, bool suffixes)
{
    auto damaged = [](const mime_cache::glob_match &m)
    { return m.weight > 100 || !is_type_name(m.type); };
    matches.erase(std::remove_if(matches.begin(), matches.end(), damaged), matches.end());
    size_t longest[2] = {0, 0};
    for (const mime_cache::glob_match &m : matches)
        longest[m.case_sensitive] = std::max(longest[m.case_sensitive], m.length);
    auto shorter = [&](const mime_cache::glob_match &m)
    { return suffixes && m.length < longest[m.case_sensitive]; };
    matches.erase(std::remove_if(matches.begin(), matches.end(), shorter), matches.end());
    std::stable_sort(matches.begin(), matches.end(),
                     [](const mime_cache::glob_match &a, const mime_cache::glob_match &b)
                     {
                         return std::make_tuple(a.weight, a.length, a.case_sensitive) >
                                std::make_tuple(b.weight, b.length, b.case_sensitive);
                     });
    std::vector<std::string> types;
    for (const mime_cache::glob_match &m : matches)
        if (std::find(types.begin(), types.end(), m.type) == types.end())
            types.emplace_back(m.type);
    return types;
}

} // namespace

void mime_database::load(std::vector<std::string> mime_dirs)
{
    dirs_ = std::move(mime_dirs);
    /* The caches hold the same data as the text files, without the parsing (a tenth of the
     * cost of opening a document goes to globs2 otherwise). The precedence between folders is
     * kept by one reader or the other, so the caches serve only where every folder that
     * exists has one. */
    std::vector<mime_cache> caches;
    bool all_cached = true;
    for (const std::string &dir : dirs_)
    {
        mime_cache cache;
        struct stat st;
        if (cache.open(dir + "/mime.cache"))
            caches.push_back(std::move(cache));
        else if (stat(dir.c_str(), &st) == 0)
            all_cached = false;
    }
    if (all_cached && !caches.empty())
    {
        caches_ = std::move(caches);
        return;
    }

    std::string text;
    for (const std::string &dir : dirs_)
    {
        if (read_text_file(dir + "/globs2", text))
            add_globs2(text);
        if (read_text_file(dir + "/aliases", text))
            add_aliases(text);
        if (read_text_file(dir + "/subclasses", text))
            add_subclasses(text);
    }
}

void mime_database::add_globs2(std::string_view text)
{
    std::set<std::string> ended;
    for_each_line(
        text,
        [&](std::string_view line)
        {
            size_t c1 = line.find(':');
            size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
            if (c2 == std::string_view::npos || c1 == 0 || c1 > 3)
                return;
            int weight = 0;
            for (char c : line.substr(0, c1))
            {
                if (c < '0' || c > '9')
                    return;
                weight = weight * 10 + (c - '0');
            }
            std::string type(line.substr(c1 + 1, c2 - c1 - 1));
            std::string_view rest = line.substr(c2 + 1);
            size_t c3 = rest.find(':');
            std::string_view pattern = rest.substr(0, c3);
            bool case_sensitive = false;
            if (c3 != std::string_view::npos)
            {
                std::string_view flags = rest.substr(c3 + 1);
                flags = flags.substr(0, flags.find(':'));
                while (!flags.empty())
                {
                    size_t comma = flags.find(',');
                    if (flags.substr(0, comma) == "cs")
                        case_sensitive = true;
                    flags.remove_prefix(comma == std::string_view::npos ? flags.size() : comma + 1);
                }
            }
            if (weight > 100 || !is_type_name(type) || pattern.empty() ||
                no_more_globs_.count(type))
                return;
            if (pattern == "__NOGLOBS__")
            {
                ended.insert(type);
                return;
            }
            glob g{weight, type, case_sensitive ? std::string(pattern) : ascii_lower(pattern),
                   case_sensitive, glob_kind::pattern};
            if (!has_wildcard(pattern))
                g.kind = glob_kind::literal;
            else if (pattern[0] == '*' && !has_wildcard(pattern.substr(1)))
                g.kind = glob_kind::suffix;
            globs_.push_back(std::move(g));
        });
    no_more_globs_.insert(ended.begin(), ended.end());
}

void mime_database::add_aliases(std::string_view text)
{
    for_each_line(text,
                  [&](std::string_view line)
                  {
                      std::string alias, type;
                      if (split_pair(line, alias, type))
                          aliases_.emplace(alias, type); /* a more important folder's alias stays */
                  });
}

void mime_database::add_subclasses(std::string_view text)
{
    for_each_line(text,
                  [&](std::string_view line)
                  {
                      std::string type, parent;
                      if (!split_pair(line, type, parent) || type == parent)
                          return;
                      std::vector<std::string> &list = parents_[type];
                      for (const std::string &known : list)
                          if (known == parent)
                              return;
                      list.push_back(parent);
                  });
}

std::string mime_database::type_for_name(std::string_view name) const
{
    std::vector<std::string> types = types_for_name(name);
    return types.empty() ? std::string() : std::move(types[0]);
}

/* Literal names first; only when none fits, the suffixes; only when no suffix fits either, the
 * other globs: README.md is a Markdown file, whatever weight README* has. Each kind over all
 * the folders, through their caches or their globs2 files. */
std::vector<std::string> mime_database::types_for_name(std::string_view name) const
{
    std::string lower = ascii_lower(name);
    std::string c_name(name);
    std::vector<mime_cache::glob_match> matches;
    for (glob_kind kind : {glob_kind::literal, glob_kind::suffix, glob_kind::pattern})
    {
        for (const mime_cache &cache : caches_)
            if (kind == glob_kind::literal)
                cache.match_literals(name, lower, matches);
            else if (kind == glob_kind::suffix)
                cache.match_suffixes(name, lower, matches);
            else
                cache.match_patterns(name, matches);
        for (const glob &g : globs_)
        {
            if (g.kind != kind)
                continue;
            std::string_view subject = g.case_sensitive ? name : lower;
            bool match;
            if (kind == glob_kind::literal)
                match = subject == g.pattern;
            else if (kind == glob_kind::suffix)
                match = subject.size() >= g.pattern.size() - 1 &&
                        subject.substr(subject.size() - (g.pattern.size() - 1)) ==
                            std::string_view(g.pattern).substr(1);
            else
                match = glob_matches(g.pattern.c_str(), c_name.c_str(), g.case_sensitive);
            if (match)
                matches.push_back({g.type, g.weight, g.pattern.size(), g.case_sensitive});
        }
        std::vector<std::string> types = ordered_types(matches, kind == glob_kind::suffix);
        if (!types.empty())
            return types;
    }
    return {};
}

const magic &mime_database::content_rules() const
{
    if (!magic_read_)
    {
        magic_read_ = true;
        std::string text;
        for (const std::string &dir : dirs_)
            if (read_text_file(dir + "/magic", text))
                magic_.add(text);
    }
    return magic_;
}

std::string mime_database::unalias(const std::string &type) const
{
    for (const mime_cache &cache : caches_)
    {
        std::string_view target = cache.alias_target(type);
        if (!target.empty())
            return std::string(target);
    }
    auto it = aliases_.find(type);
    return it == aliases_.end() ? type : it->second;
}

std::vector<std::string> mime_database::names_of(const std::string &type) const
{
    std::vector<std::string> names{type};
    /* An alias that a more important folder gives another meaning is not one of type's. */
    auto add = [&](std::string_view alias)
    {
        std::string name(alias);
        if (std::find(names.begin(), names.end(), name) == names.end() && unalias(name) == type)
            names.push_back(std::move(name));
    };
    std::vector<std::string_view> cached;
    for (const mime_cache &cache : caches_)
        cache.aliases_of(type, cached);
    for (std::string_view alias : cached)
        add(alias);
    for (const auto &[alias, target] : aliases_)
        if (target == type)
            add(alias);
    return names;
}

std::vector<std::string> mime_database::with_parents(const std::string &type) const
{
    std::vector<std::string> types{unalias(type)};
    auto add = [&](const std::string &t)
    {
        for (const std::string &known : types)
            if (known == t)
                return;
        types.push_back(t);
    };
    /* Breadth first: the list grows while we walk it, and duplicates are not added, so a
     * cycle in the subclasses files ends. */
    std::vector<std::string> parents;
    for (size_t i = 0; i < types.size(); i++)
    {
        parents.clear();
        declared_parents(types[i], parents);
        for (const std::string &parent : parents)
            add(unalias(parent));
    }
    for (size_t i = 0, n = types.size(); i < n; i++)
        if (types[i].compare(0, 5, "text/") == 0)
            add("text/plain");
    if (types[0].compare(0, 6, "inode/") != 0 && types[0].compare(0, 17, "x-scheme-handler/") != 0)
        add("application/octet-stream");
    return types;
}

void mime_database::declared_parents(const std::string &type, std::vector<std::string> &out) const
{
    std::vector<std::string_view> cached;
    for (const mime_cache &cache : caches_)
        cache.parents(type, cached);
    for (std::string_view parent : cached)
        if (parent != type && std::find(out.begin(), out.end(), parent) == out.end())
            out.emplace_back(parent);
    auto it = parents_.find(type);
    if (it != parents_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
}

std::string type_of_file(const mime_database &db, const std::string &path, const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return "inode/directory";
    if (S_ISCHR(st.st_mode))
        return "inode/chardevice";
    if (S_ISBLK(st.st_mode))
        return "inode/blockdevice";
    if (S_ISFIFO(st.st_mode))
        return "inode/fifo";
    if (S_ISSOCK(st.st_mode))
        return "inode/socket";
    std::string_view name = path;
    while (name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    std::vector<std::string> candidates;
    for (const std::string &type : db.types_for_name(name))
    {
        std::string canonical = db.unalias(type);
        if (std::find(candidates.begin(), candidates.end(), canonical) == candidates.end())
            candidates.push_back(std::move(canonical));
    }
    if (candidates.size() == 1)
        return std::move(candidates[0]);

    const magic &rules = db.content_rules();
    /* Not zeroed: only what read() fills is looked at. */
    size_t want = std::max(rules.extent(), text_probe);
    std::unique_ptr<unsigned char[]> head(new unsigned char[want]);
    ssize_t got = -1;
    {
        /* Only the regular file that was looked at: not what a rename put there since. */
        int fd = openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat now;
        if (fd >= 0 && stat_descriptor(fd, &now) == 0 && S_ISREG(now.st_mode) &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            got = pread(fd, head.get(), want, 0);
        if (fd >= 0)
            close(fd);
    }
    if (got < 0)
        return candidates.empty() ? "application/octet-stream" : candidates[0];
    int priority = 0;
    std::string sniffed(rules.best_match(head.get(), (size_t)got, priority));
    if (!sniffed.empty())
        sniffed = db.unalias(sniffed);
    else if (looks_like_text(head.get(), std::min((size_t)got, text_probe)))
        sniffed = "text/plain";
    else
        sniffed = "application/octet-stream";
    if (candidates.empty() || priority >= decisive_priority)
        return sniffed;
    for (const std::string &candidate : candidates)
        for (const std::string &ancestor : db.with_parents(candidate))
            if (ancestor == sniffed)
                return candidate;
    return candidates[0];
}

} // namespace kelp::posix::xdg
