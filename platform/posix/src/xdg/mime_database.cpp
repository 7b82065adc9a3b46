/*
 * The shared-mime-info database (Shared MIME-info Database specification 0.21), read from
 * its text files.
 *
 * globs2 lines are "weight:type:pattern[:flags...]"; the flag "cs" makes a pattern
 * case-sensitive, the rest match ignoring case; a pattern "__NOGLOBS__" drops the type's
 * globs from less important folders. A name is matched against literal patterns first;
 * only when none matches, against the *.ext suffixes and the other patterns together.
 * Among the matches the highest weight wins, then the longest pattern, then a case-sensitive
 * one; types that still tie are candidates in the order read (the more important folder
 * first), for the file's content to choose from.
 */
#include "mime_database.h"
#include "key_file.h"
#include "text_file.h"

#include <algorithm>
#include <tuple>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace kelp::posix::xdg
{
namespace
{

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

bool is_valid_utf8_text(const unsigned char *p, size_t n, bool truncated)
{
    size_t i = 0;
    while (i < n)
    {
        unsigned char c = p[i];
        if (c < 0x80)
        {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\b' &&
                c != 0x1b)
                return false;
            if (c == 0x7f)
                return false;
            i++;
            continue;
        }
        size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        if (!len || c > 0xf4)
            return false;
        if (i + len > n)
            return truncated; /* a character cut by the end of what we read */
        for (size_t k = 1; k < len; k++)
            if ((p[i + k] & 0xc0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

} // namespace

void mime_database::load(const std::vector<std::string> &mime_dirs)
{
    dirs_ = mime_dirs;
    /* The caches hold the same data as the text files, without the parsing (a tenth of the
     * cost of opening a document goes to globs2 otherwise). The precedence between folders is
     * kept by one reader or the other, so the caches serve only where every folder that
     * exists has one. */
    std::vector<mime_cache> caches;
    bool all_cached = true;
    for (const std::string &dir : mime_dirs)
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
    for (const std::string &dir : mime_dirs)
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

/* Higher weight, then longer pattern, then a case-sensitive pattern (the more specific one);
 * otherwise the one read first stays. */
bool mime_database::better(const glob &a, const glob &b)
{
    if (a.weight != b.weight)
        return a.weight > b.weight;
    if (a.pattern.size() != b.pattern.size())
        return a.pattern.size() > b.pattern.size();
    return a.case_sensitive && !b.case_sensitive;
}

/* The same choice over the caches' matches: literals first, then the rest; the higher weight,
 * the longer pattern, a case-sensitive one; ties in the order of the folders. */
std::vector<std::string> mime_database::cached_types_for_name(std::string_view name,
                                                              const std::string &lower) const
{
    std::vector<mime_cache::glob_match> matches;
    for (const mime_cache &cache : caches_)
        cache.match_literals(name, lower, matches);
    if (matches.empty())
        for (const mime_cache &cache : caches_)
            cache.match_globs(name, lower, matches);
    auto rank = [](const mime_cache::glob_match &m)
    { return std::make_tuple(m.weight, m.length, m.case_sensitive); };
    const mime_cache::glob_match *best = nullptr;
    for (const auto &m : matches)
        if (m.weight <= 100 && is_type_name(m.type) && (!best || rank(m) > rank(*best)))
            best = &m;
    std::vector<std::string> types;
    for (const auto &m : matches)
        if (best && m.weight <= 100 && is_type_name(m.type) && rank(m) == rank(*best) &&
            std::find(types.begin(), types.end(), m.type) == types.end())
            types.emplace_back(m.type);
    return types;
}

std::string mime_database::type_for_name(std::string_view name) const
{
    std::vector<std::string> types = types_for_name(name);
    return types.empty() ? std::string() : std::move(types[0]);
}

std::vector<std::string> mime_database::types_for_name(std::string_view name) const
{
    std::string lower = ascii_lower(name);
    if (!caches_.empty())
        return cached_types_for_name(name, lower);
    std::vector<const glob *> matched;
    for (int stage = 0; stage < 2 && matched.empty(); stage++)
        for (const glob &g : globs_)
        {
            if ((g.kind == glob_kind::literal) != (stage == 0))
                continue;
            std::string_view subject = g.case_sensitive ? name : lower;
            bool match;
            if (g.kind == glob_kind::literal)
                match = subject == g.pattern;
            else if (g.kind == glob_kind::suffix)
                match = subject.size() >= g.pattern.size() - 1 &&
                        subject.substr(subject.size() - (g.pattern.size() - 1)) ==
                            std::string_view(g.pattern).substr(1);
            else
                match =
                    glob_matches(g.pattern.c_str(), std::string(name).c_str(), g.case_sensitive);
            if (match)
                matched.push_back(&g);
        }
    std::vector<std::string> types;
    if (matched.empty())
        return types;
    const glob *best = matched[0];
    for (const glob *g : matched)
        if (better(*g, *best))
            best = g;
    for (const glob *g : matched)
        if (!better(*best, *g) && std::find(types.begin(), types.end(), g->type) == types.end())
            types.push_back(g->type);
    return types;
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
    std::vector<std::string> candidates = db.types_for_name(name);
    if (candidates.size() == 1)
        return candidates[0];

    /* Enough for the rules, and for telling text from the rest when no glob fits. */
    constexpr size_t text_probe = 4096;
    const magic &rules = db.content_rules();
    size_t want = candidates.empty() ? std::max(rules.extent(), text_probe) : rules.extent();
    std::vector<unsigned char> head(want);
    ssize_t got = -1;
    if (want)
    {
        /* Only the regular file that was looked at: not what a rename put there since. */
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat now;
        if (fd >= 0 && fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            got = read(fd, head.data(), want);
        if (fd >= 0)
            close(fd);
    }
    std::vector<std::string_view> sniffed;
    if (got > 0)
        sniffed = rules.matches(head.data(), (size_t)got);
    if (!candidates.empty())
    {
        for (std::string_view type : sniffed)
        {
            std::string found = db.unalias(std::string(type));
            /* A candidate that is the match or a subclass of it: an OLE file named a.doc is
             * application/msword, which derives from the application/x-ole-storage sniffed. */
            for (const std::string &candidate : candidates)
                for (const std::string &ancestor : db.with_parents(candidate))
                    if (ancestor == found)
                        return candidate;
            /* Else the nearest candidate that the match derives from. */
            for (const std::string &ancestor : db.with_parents(found))
                for (const std::string &candidate : candidates)
                    if (db.unalias(candidate) == ancestor)
                        return candidate;
        }
        return candidates[0];
    }
    if (!sniffed.empty())
        return std::string(sniffed[0]);
    size_t probed = std::min((size_t)std::max<ssize_t>(got, 0), text_probe);
    if (got < 0 || memchr(head.data(), 0, probed) ||
        !is_valid_utf8_text(head.data(), probed, probed == text_probe))
        return "application/octet-stream";
    return "text/plain";
}

} // namespace kelp::posix::xdg
