/*
 * Desktop file ids (Desktop Entry Specification, "Desktop File ID"): the path below the
 * applications/ folder with '/' turned into '-'. The first folder that has a file for an id
 * decides it; a hidden or broken file there hides the id from less important folders too.
 * The walk is bounded in depth and count so that a looping or huge tree cannot stall us.
 */
#include "application_index.h"
#include "core/core.h"
#include "text_file.h"

#include <algorithm>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>

namespace kelp::posix::xdg
{
namespace
{

constexpr int max_depth = 8;
constexpr size_t max_entries = 20000;
constexpr size_t max_entry_size = 1 << 20;

bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

application_index::application_index(const std::vector<std::string> &dirs, std::string search_path)
    : search_path_(std::move(search_path))
{
    size_t count = 0;
    for (size_t d = 0; d < dirs.size(); d++)
    {
        struct folder_to_read
        {
            std::string path;
            std::string id_prefix;
            int depth;
        };
        std::vector<folder_to_read> pending{{dirs[d], "", 0}};
        while (!pending.empty() && count < max_entries)
        {
            folder_to_read next = pending.back();
            pending.pop_back();
            const std::string &folder = next.path, &prefix = next.id_prefix;
            std::unique_ptr<DIR, dir_closer> dir(opendir(folder.c_str()));
            if (!dir)
            {
                /* A folder that we could not read for want of memory is not an empty one. */
                throw_if_short(errno);
                continue;
            }
            while (dirent *e = readdir(dir.get()))
            {
                std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                if (++count > max_entries)
                    break;
                std::string path = folder;
                path += '/';
                path += name;
                /* The entry type from the directory saves a stat; links need one. */
                bool is_dir = e->d_type == DT_DIR, is_file = e->d_type == DT_REG;
                struct stat st;
                if (!is_dir && !is_file && stat(path.c_str(), &st) == 0)
                {
                    is_dir = S_ISDIR(st.st_mode);
                    is_file = S_ISREG(st.st_mode);
                }
                if (is_dir && next.depth < max_depth)
                    pending.push_back({path, prefix + name + "-", next.depth + 1});
                else if (is_file && ends_with(name, ".desktop"))
                    slots_.emplace(prefix + name, slot{path, d, false, nullptr});
            }
        }
    }
}

const desktop_entry *application_index::find(const std::string &id)
{
    auto it = slots_.find(id);
    if (it == slots_.end())
        return nullptr;
    slot &s = it->second;
    if (!s.parsed)
    {
        s.parsed = true;
        std::string text;
        auto entry = std::make_unique<desktop_entry>();
        entry->path = s.path;
        if (read_text_file(s.path, text, max_entry_size) && parse_desktop_entry(text, *entry) &&
            is_launchable(*entry, search_path_))
            s.entry = std::move(entry);
    }
    return s.entry.get();
}

std::vector<std::string> application_index::ids_for_type(const std::vector<std::string> &names)
{
    std::vector<std::pair<size_t, std::string>> found;
    for (auto &[id, s] : slots_)
        if (const desktop_entry *entry = find(id))
            for (const std::string &listed : entry->mime_types)
                if (std::find(names.begin(), names.end(), listed) != names.end())
                {
                    found.push_back({s.dir, id});
                    break;
                }
    std::stable_sort(found.begin(), found.end());
    std::vector<std::string> ids;
    ids.reserve(found.size());
    for (auto &item : found)
        ids.push_back(item.second);
    return ids;
}

} // namespace kelp::posix::xdg
