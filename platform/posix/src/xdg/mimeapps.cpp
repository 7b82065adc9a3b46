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

using section = std::vector<mimeapps_list::line>;

/* The names of one type: itself, then its aliases, which are looked up only when a file or the
 * index may hold one (most files name the type as it is). */
class type_names
{
  public:
    type_names(const std::string &type, const mime_database *db) : type_(type), db_(db) {}
    const std::string &type() const { return type_; }
    const std::vector<std::string> &all()
    {
        if (all_.empty())
            all_ = db_ ? db_->names_of(type_) : std::vector<std::string>{type_};
        return all_;
    }

  private:
    const std::string &type_;
    const mime_database *db_;
    std::vector<std::string> all_;
};

/* Calls `visit` with each id that the section `s` of `list` gives the type under any of its
 * names, the type's own first (names_of puts it first), until `visit` returns true. */
template <typename Visit>
bool for_each_id(const mimeapps_list &list, const section &s, type_names &names, Visit visit)
{
    bool other_keys = false;
    for (const mimeapps_list::line &l : s)
    {
        if (list.key(l) != names.type())
        {
            other_keys = true;
            continue;
        }
        for (const std::string &id : split_list(list.value(l)))
            if (visit(id))
                return true;
    }
    if (!other_keys)
        return false;
    const std::vector<std::string> &all = names.all();
    for (size_t n = 1; n < all.size(); n++)
        for (const std::string &id : list.ids(s, all[n]))
            if (visit(id))
                return true;
    return false;
}

/* The f-th folder that may hold mimeapps.list files, in lookup order, and what follows it in
 * their paths; null past the last. */
const std::string *list_folder(const base_dirs &dirs, size_t f, const char *&below)
{
    below = "";
    if (!dirs.config_home.empty() && f-- == 0)
        return &dirs.config_home;
    if (f < dirs.config_dirs.size())
        return &dirs.config_dirs[f];
    f -= dirs.config_dirs.size();
    below = "/applications";
    if (!dirs.data_home.empty() && f-- == 0)
        return &dirs.data_home;
    return f < dirs.data_dirs.size() ? &dirs.data_dirs[f] : nullptr;
}

} // namespace

std::vector<std::string> mimeapps_list::ids(const std::vector<line> &section,
                                            std::string_view key) const
{
    std::vector<std::string> found;
    for (const line &l : section)
        if (this->key(l) == key)
            for (std::string &id : split_list(value(l)))
                found.push_back(std::move(id));
    return found;
}

bool parse_mimeapps_list(std::string text, mimeapps_list &list)
{
    list.text = std::move(text);
    const char *start = list.text.data();
    return parse_key_file(list.text,
                          [&](std::string_view group, std::string_view key, std::string_view value)
                          {
                              section *s = group == "Default Applications"   ? &list.defaults
                                           : group == "Added Associations"   ? &list.added
                                           : group == "Removed Associations" ? &list.removed
                                                                             : nullptr;
                              if (s)
                                  s->push_back({(size_t)(key.data() - start), key.size(),
                                                (size_t)(value.data() - start), value.size()});
                          });
}

mimeapps_files::mimeapps_files(const base_dirs &dirs) : dirs_(&dirs) {}

mimeapps_files::mimeapps_files(std::vector<mimeapps_list> lists) : read_(std::move(lists)) {}

const mimeapps_list *mimeapps_files::at(size_t n)
{
    while (read_.size() <= n)
        if (!read_next())
            return nullptr;
    return &read_[n];
}

bool mimeapps_files::read_next()
{
    if (!dirs_)
        return false;
    std::string text;
    for (;; name_ = 0, folder_++)
    {
        const char *below;
        const std::string *folder = list_folder(*dirs_, folder_, below);
        if (!folder)
            return false;
        while (name_ <= dirs_->desktops.size())
        {
            mimeapps_list list;
            list.desktop_specific = name_ < dirs_->desktops.size();
            list.path = *folder + below + "/";
            if (list.desktop_specific)
                list.path += dirs_->desktops[name_] + "-";
            list.path += "mimeapps.list";
            name_++;
            if (read_text_file(list.path, text) && parse_mimeapps_list(std::move(text), list))
            {
                read_.push_back(std::move(list));
                return true;
            }
        }
    }
}

bool find_application(const std::vector<std::string> &types, mimeapps_files &lists,
                      application_index &index, association &found, const mime_database *db)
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
        type_names names(type, db);
        std::set<std::string> removed;
        auto remove = [&](const std::string &id) { return removed.insert(id), false; };
        for (size_t i = 0; const mimeapps_list *list = lists.at(i); i++)
        {
            if (!list->desktop_specific)
                for_each_id(*list, list->removed, names, remove);
            if (for_each_id(*list, list->defaults, names,
                            [&](const std::string &id) {
                                return !removed.count(id) &&
                                       take(id, type, list->path + " [Default Applications]");
                            }))
                return true;
        }
        removed.clear();
        for (size_t i = 0; const mimeapps_list *list = lists.at(i); i++)
        {
            if (list->desktop_specific)
                continue;
            for_each_id(*list, list->removed, names, remove);
            if (for_each_id(*list, list->added, names,
                            [&](const std::string &id) {
                                return !removed.count(id) &&
                                       take(id, type, list->path + " [Added Associations]");
                            }))
                return true;
        }
        std::string id = index.first_for_type(names.all(), [&](const std::string &candidate)
                                              { return !removed.count(candidate); });
        if (!id.empty() && take(id, type, index.find(id)->path + " MimeType"))
            return true;
    }
    return false;
}

} // namespace kelp::posix::xdg
