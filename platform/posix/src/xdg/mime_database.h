/*
 * The shared-mime-info database: file-name globs, aliases and the subclass hierarchy, read
 * from the mime/ folders of the XDG data dirs, the content rules (magic) read from the same
 * folders when a file needs them, and the type of a file on disk.
 */
#ifndef KELP_POSIX_XDG_MIME_DATABASE_H
#define KELP_POSIX_XDG_MIME_DATABASE_H

#include "magic.h"
#include "mime_cache.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>

namespace kelp::posix::xdg
{

class mime_database
{
  public:
    /* Reads each folder, the most important first: through its mime.cache where every
     * folder that exists has a current one, else from globs2, aliases and subclasses. */
    void load(std::vector<std::string> mime_dirs);

    /* One folder's files as text, each call for the next less important folder. These are
     * also the entry points for fuzzing: any bytes are accepted. */
    void add_globs2(std::string_view text);
    void add_aliases(std::string_view text);
    void add_subclasses(std::string_view text);

    /* The type that the globs give a file name (no directory part) first; empty when none
     * does. */
    std::string type_for_name(std::string_view name) const;
    /* All the types whose globs fit the name, of every weight: the literal names that fit,
     * else the longest suffixes, else the other globs; the heaviest first, then the longer
     * pattern, then a case-sensitive one, then in the order read (the more important folder
     * first). The types are as the globs name them, aliases not resolved. */
    std::vector<std::string> types_for_name(std::string_view name) const;
    /* The magic rules of the folders that load() read, read on first use. */
    const magic &content_rules() const;
    std::string unalias(const std::string &type) const;
    /* The names that stand for the canonical `type`: itself first, then its aliases. */
    std::vector<std::string> names_of(const std::string &type) const;
    /* The type (unaliased) and all its ancestors, nearest first: declared parents, then
     * text/plain for text/ types, application/octet-stream last for all but inode/ and
     * x-scheme-handler/ types. */
    std::vector<std::string> with_parents(const std::string &type) const;

  private:
    enum class glob_kind
    {
        literal, /* no wildcard: the whole name */
        suffix,  /* "*" and a literal tail, such as *.txt */
        pattern  /* anything else, through fnmatch */
    };
    struct glob
    {
        int weight;
        std::string type;
        std::string pattern; /* lower-cased unless case_sensitive */
        bool case_sensitive;
        glob_kind kind;
    };
    void declared_parents(const std::string &type, std::vector<std::string> &out) const;

    std::vector<glob> globs_;
    /* Types whose globs a more important folder has ended with __NOGLOBS__. */
    std::set<std::string> no_more_globs_;
    std::map<std::string, std::string> aliases_;
    std::map<std::string, std::vector<std::string>> parents_;
    /* The folders' caches when load() chose them; the text tables above stay empty then. */
    std::vector<mime_cache> caches_;
    /* Where load() found the database; their magic files are read only when a file's name
     * leaves its type open. */
    std::vector<std::string> dirs_;
    mutable bool magic_read_ = false;
    mutable magic magic_;
};

/*
 * The MIME type of the file at `path` (st is its stat), canonical (aliases resolved): inode/
 * types for directories and special files; the type of the name's globs when they give one;
 * else the one that the file's first bytes settle among the globs' types (see
 * mime_database.cpp). Only a regular file is read, and only the one that was looked at.
 */
std::string type_of_file(const mime_database &db, const std::string &path, const struct stat &st);

} // namespace kelp::posix::xdg

#endif
