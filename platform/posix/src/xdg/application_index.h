/*
 * The installed applications: the desktop entries below the applications/ folders of the
 * XDG data dirs, by desktop file id, and the entries that list a MIME type.
 */
#ifndef KELP_POSIX_XDG_APPLICATION_INDEX_H
#define KELP_POSIX_XDG_APPLICATION_INDEX_H

#include "application_folder.h"
#include "core/core.h"
#include "desktop_entry.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelp::posix::xdg
{

class application_index
{
  public:
    /* `dirs`: the applications/ folders, the most important first. `cache_home`: where the
     * folder indexes are kept across processes (in its kelp/applications), empty for
     * nowhere. Nothing is read here; ids are looked up and folders indexed when asked for. */
    application_index(std::vector<std::string> dirs, std::string search_path,
                      std::string cache_home = "");

    /* The launchable entry that the id names ("foo.desktop"), or null: not installed, or
     * its first file is hidden, malformed or not launchable. */
    const desktop_entry *find(const std::string &id);
    /* The id of the best launchable entry whose MimeType lists a type by one of `names` (the
     * type itself first, then its aliases) and that `allowed` accepts (asked before the entry
     * is read), or "" when there is none: see application_index.cpp. */
    std::string first_for_type(const std::vector<std::string> &names,
                               const std::function<bool(const std::string &id)> &allowed);
    /* What the lookups read, one line each: the folders' indexes and their sources, and the
     * desktop entries. For the trace. */
    const std::vector<std::string> &reads() const { return reads_; }
    /* The Unix PATH that the entries' programs are looked up on. */
    const std::string &search_path() const { return search_path_; }

  private:
    struct slot
    {
        size_t dir = 0;                       /* the folder of the id's first file */
        std::unique_ptr<desktop_entry> entry; /* null when not launchable */
    };
    struct folder
    {
        std::string path;
        bool indexed = false;
        folder_index index; /* empty when the folder is missing */
    };
    std::vector<folder> folders_;
    std::string search_path_, cache_home_;
    bool store_known_ = false;
    descriptor store_{-1};              /* opened on the first folder index */
    std::map<std::string, slot> slots_; /* id -> what its first file gave */
    std::vector<std::string> reads_;

    /* The index of the d-th folder, made on first use, or made again from its entries. */
    folder_index &indexed(size_t d, bool from_entries);
};

} // namespace kelp::posix::xdg

#endif
