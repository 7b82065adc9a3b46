/*
 * Default applications by the MIME Applications Associations specification 1.0.1: the
 * mimeapps.list files and the choice of an application for a type.
 */
#ifndef KELP_POSIX_XDG_MIMEAPPS_H
#define KELP_POSIX_XDG_MIMEAPPS_H

#include "application_index.h"
#include "base_dirs.h"
#include "mime_database.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::posix::xdg
{

struct mimeapps_list
{
    std::string path;
    bool desktop_specific = false; /* $desktop-mimeapps.list: only its defaults count */
    std::map<std::string, std::vector<std::string>> defaults; /* [Default Applications] */
    std::map<std::string, std::vector<std::string>> added;    /* [Added Associations] */
    std::map<std::string, std::vector<std::string>> removed;  /* [Removed Associations] */
};

/* A mimeapps.list text (any bytes; the fuzzing entry point). False when malformed. */
bool parse_mimeapps_list(std::string_view text, mimeapps_list &list);

/* The files that exist and parse, in lookup order: in $XDG_CONFIG_HOME, each of
 * $XDG_CONFIG_DIRS, $XDG_DATA_HOME/applications and each $XDG_DATA_DIRS/applications, the
 * desktop-specific ones (in $XDG_CURRENT_DESKTOP order) before the generic one. */
std::vector<mimeapps_list> load_mimeapps_lists(const base_dirs &dirs);

struct association
{
    std::string id;                      /* desktop file id */
    const desktop_entry *entry{nullptr}; /* owned by the index */
    std::string type;                    /* the type (or ancestor) it was found for */
    std::string source;                  /* why: file and section, for the trace */
};

/*
 * The application for the first of `types` (canonical types: a type and its ancestors,
 * nearest first) that has one: its first installed default not removed, then its added
 * associations, then the installed entries whose MimeType lists it, less the removed ones.
 * With `db`, the files and entries may name a type by any of its aliases; without, only by
 * the name given.
 */
bool find_application(const std::vector<std::string> &types,
                      const std::vector<mimeapps_list> &lists, application_index &index,
                      association &found, const mime_database *db = nullptr);

} // namespace kelp::posix::xdg

#endif
