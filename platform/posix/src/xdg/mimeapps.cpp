/*
 * mimeapps.list reading and the lookup order of the MIME Applications Associations
 * specification. The files are read from the most important to the least; a removal
 * applies to the associations of its own file and of every less important one, and to
 * those that desktop entries declare.
 */
#include "mimeapps.h"
#include "key_file.h"
#include "text_file.h"

#include <set>

namespace kelp::posix::xdg
{
namespace
{

/* The ids a section gives a type under any of its names, the canonical name's first. */
std::vector<std::string> ids_of(const std::map<std::string, std::vector<std::string>> &m,
                                const std::vector<std::string> &names)
{
    std::vector<std::string> ids;
    for (const std::string &name : names)
    {
        auto it = m.find(name);
        if (it != m.end())
            ids.insert(ids.end(), it->second.begin(), it->second.end());
    }
    return ids;
}

void add_lists_in(const std::string &folder, const base_dirs &dirs,
                  std::vector<mimeapps_list> &lists)
{
    std::string text;
    auto add = [&](const std::string &name, bool desktop_specific)
    {
        mimeapps_list list;
        list.path = folder + "/" + name;
        list.desktop_specific = desktop_specific;
        if (read_text_file(list.path, text) && parse_mimeapps_list(text, list))
            lists.push_back(std::move(list));
    };
    for (const std::string &desktop : dirs.desktops)
        add(desktop + "-mimeapps.list", true);
    add("mimeapps.list", false);
}

} // namespace

bool parse_mimeapps_list(std::string_view text, mimeapps_list &list)
{
    return parse_key_file(text,
                          [&](std::string_view group, std::string_view key, std::string_view value)
                          {
                              std::map<std::string, std::vector<std::string>> *section =
                                  group == "Default Applications"   ? &list.defaults
                                  : group == "Added Associations"   ? &list.added
                                  : group == "Removed Associations" ? &list.removed
                                                                    : nullptr;
                              if (!section)
                                  return;
                              std::vector<std::string> &ids = (*section)[std::string(key)];
                              for (std::string &id : split_list(value))
                                  ids.push_back(std::move(id));
                          });
}

std::vector<mimeapps_list> load_mimeapps_lists(const base_dirs &dirs)
{
    std::vector<mimeapps_list> lists;
    if (!dirs.config_home.empty())
        add_lists_in(dirs.config_home, dirs, lists);
    for (const std::string &dir : dirs.config_dirs)
        add_lists_in(dir, dirs, lists);
    for (const std::string &dir : dirs.data_paths("/applications"))
        add_lists_in(dir, dirs, lists);
    return lists;
}

bool find_application(const std::vector<std::string> &types,
                      const std::vector<mimeapps_list> &lists, application_index &index,
                      association &found, const mime_database *db)
{
    auto take = [&](const std::string &id, const std::string &type, std::string source)
    {
        found.entry = index.find(id);
        if (!found.entry)
            return false;
        found.id = id;
        found.type = type;
        found.source = std::move(source);
        return true;
    };
    for (const std::string &type : types)
    {
        const std::vector<std::string> names =
            db ? db->names_of(type) : std::vector<std::string>{type};
        std::set<std::string> removed;
        for (const mimeapps_list &list : lists)
        {
            if (!list.desktop_specific)
                for (const std::string &id : ids_of(list.removed, names))
                    removed.insert(id);
            for (const std::string &id : ids_of(list.defaults, names))
                if (!removed.count(id) && take(id, type, list.path + " [Default Applications]"))
                    return true;
        }
        removed.clear();
        for (const mimeapps_list &list : lists)
        {
            if (list.desktop_specific)
                continue;
            for (const std::string &id : ids_of(list.removed, names))
                removed.insert(id);
            for (const std::string &id : ids_of(list.added, names))
                if (!removed.count(id) && take(id, type, list.path + " [Added Associations]"))
                    return true;
        }
        for (const std::string &id : index.ids_for_type(names))
            if (!removed.count(id) && take(id, type, index.find(id)->path + " MimeType"))
                return true;
    }
    return false;
}

} // namespace kelp::posix::xdg
