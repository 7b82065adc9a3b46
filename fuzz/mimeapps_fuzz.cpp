/*
 * The mimeapps.list parser and the choice of a default application on any file text: the
 * lookup over the parsed list ends, and with no application installed it finds none.
 *
 * Input: the text of a mimeapps.list file.
 */
#include "fuzz_target.h"

#include "xdg/mimeapps.h"

using namespace kelp::posix::xdg;

KELP_FUZZ_TARGET(mimeapps)
{
    mimeapps_list list;
    if (!parse_mimeapps_list(std::string(kelp::fuzz::text(data, size)), list))
        return 0;
    for (const auto *section : {&list.defaults, &list.added, &list.removed})
        for (const mimeapps_list::line &line : *section)
            for (const std::string &id : list.ids(*section, list.key(line)))
                FUZZ_CHECK(!id.empty());

    /* Every type the file names, and one it does not, through the whole lookup. */
    std::vector<std::string> types{"text/plain"};
    for (const auto *section : {&list.defaults, &list.added, &list.removed})
        for (const mimeapps_list::line &line : *section)
            types.emplace_back(list.key(line));
    application_index index({}, "");
    association found;
    mimeapps_files lists(std::vector<mimeapps_list>{list});
    FUZZ_CHECK(!find_application(types, lists, index, found));
    return 0;
}
