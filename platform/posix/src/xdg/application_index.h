/*
 * The installed applications: the desktop entries below the applications/ folders of the
 * XDG data dirs, by desktop file id.
 */
#ifndef KELP_POSIX_XDG_APPLICATION_INDEX_H
#define KELP_POSIX_XDG_APPLICATION_INDEX_H

#include "desktop_entry.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelp::posix::xdg
{

class application_index
{
  public:
    /* `dirs`: the applications/ folders, the most important first. Only file names are
     * read here; entries are parsed when asked for. */
    application_index(const std::vector<std::string> &dirs, std::string search_path);

    /* The launchable entry that the id names ("foo.desktop"), or null: not installed, or
     * its first file is hidden, malformed or not launchable. */
    const desktop_entry *find(const std::string &id);
    /* Ids of the launchable entries whose MimeType lists a type by one of `names`: folder by
     * folder, the more important first, and by id within a folder. */
    std::vector<std::string> ids_for_type(const std::vector<std::string> &names);

  private:
    struct slot
    {
        std::string path;
        size_t dir;
        bool parsed = false;
        std::unique_ptr<desktop_entry> entry; /* null when not launchable */
    };
    std::string search_path_;
    std::map<std::string, slot> slots_; /* id -> its first file */
};

} // namespace kelp::posix::xdg

#endif
