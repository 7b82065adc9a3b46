/*
 * Default applications by the MIME Applications Associations specification 1.0.1: the
 * mimeapps.list files and the choice of an application for a type.
 */
#ifndef KELP_POSIX_XDG_MIMEAPPS_H
#define KELP_POSIX_XDG_MIMEAPPS_H

#include "application_index.h"
#include "base_dirs.h"
#include "mime_database.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelp::posix::xdg
{

/* A mimeapps.list file. A user's list can name hundreds of types and a request asks it for
 * one or two: the lines of each section are kept as places in the text, and only the values of
 * the keys asked for are ever split into ids. */
struct mimeapps_list
{
    /* A Key=Value line of a section: where its key and its raw value lie in the text. */
    struct line
    {
        size_t key, key_size, value, value_size;
    };
    std::string path;
    bool desktop_specific = false; /* $desktop-mimeapps.list: only its defaults count */
    std::string text;              /* the file's text, which the lines point into */
    std::vector<line> defaults;    /* [Default Applications], in file order */
    std::vector<line> added;       /* [Added Associations] */
    std::vector<line> removed;     /* [Removed Associations] */

    std::string_view key(const line &l) const
    {
        return std::string_view(text).substr(l.key, l.key_size);
    }
    std::string_view value(const line &l) const
    {
        return std::string_view(text).substr(l.value, l.value_size);
    }
    /* The ids that `section` gives `key`: the value of each of its lines, split, in file order. */
    std::vector<std::string> ids(const std::vector<line> &section, std::string_view key) const;
};

/* A mimeapps.list text (any bytes; the fuzzing entry point), which `list` keeps. False when
 * malformed. */
bool parse_mimeapps_list(std::string text, mimeapps_list &list);

/*
 * The files that exist and parse, in lookup order: in $XDG_CONFIG_HOME, each of
 * $XDG_CONFIG_DIRS, $XDG_DATA_HOME/applications and each $XDG_DATA_DIRS/applications, the
 * desktop-specific ones (in $XDG_CURRENT_DESKTOP order) before the generic one. Each is read
 * when a lookup first reaches it: the user's own default settles most requests, and the
 * files after it are then never opened.
 */
class mimeapps_files
{
  public:
    /* The files of `dirs`, which must outlive this; none is read yet. */
    explicit mimeapps_files(const base_dirs &dirs);
    /* Files already read, in lookup order. */
    explicit mimeapps_files(std::vector<mimeapps_list> lists);

    /* The n-th file that exists and parses, read now if it was not yet; null past the last. */
    const mimeapps_list *at(size_t n);

  private:
    /* Reads the next candidate file: false when there is none left. */
    bool read_next();

    const base_dirs *dirs_ = nullptr;
    size_t folder_ = 0; /* the candidate to read next: its folder and its name in it */
    size_t name_ = 0;
    std::vector<mimeapps_list> read_;
};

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
bool find_application(const std::vector<std::string> &types, mimeapps_files &lists,
                      application_index &index, association &found,
                      const mime_database *db = nullptr);

} // namespace kelp::posix::xdg

#endif
