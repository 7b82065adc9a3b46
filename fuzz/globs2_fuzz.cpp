/*
 * The shared-mime-info readers (globs2, aliases, subclasses) on any text, and the lookups
 * over what they read: a type found for a name is one the globs declare, unaliasing ends, and
 * the ancestors of a type are listed once each, however the hierarchy loops.
 *
 * Input: globs2, aliases and subclasses texts and then file names, separated by NUL bytes;
 * missing parts are empty.
 */
#include "fuzz_target.h"

#include "xdg/mime_database.h"

#include <set>

using kelp::posix::xdg::mime_database;

KELP_FUZZ_TARGET(globs2)
{
    std::vector<std::string> parts = kelp::fuzz::fields(data, size);
    parts.resize(parts.size() < 3 ? 3 : parts.size());
    mime_database db;
    db.add_globs2(parts[0]);
    db.add_aliases(parts[1]);
    db.add_subclasses(parts[2]);

    std::vector<std::string> names(parts.begin() + 3, parts.end());
    names.insert(names.end(), {"notes.txt", "README", "a.C", "archive.tar.gz", ""});
    for (const std::string &name : names)
    {
        std::string type = db.type_for_name(name);
        if (!type.empty())
            FUZZ_CHECK(parts[0].find(type) != std::string::npos);
        const std::string &start = type.empty() ? name : type;
        std::vector<std::string> lineage = db.with_parents(start);
        FUZZ_CHECK(std::set<std::string>(lineage.begin(), lineage.end()).size() == lineage.size());
        FUZZ_CHECK(!lineage.empty() && lineage[0] == db.unalias(start));
    }
    return 0;
}
