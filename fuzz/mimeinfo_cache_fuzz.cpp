/*
 * The [MIME Cache] lookup on any text, against the general key file parser: it accepts
 * exactly the texts that parser accepts, and gives each key the ids that parser's lines give
 * it, each once. A table written out reads back the same, less the ids with a backslash.
 *
 * Input: the text of a mimeinfo.cache file.
 */
#include "fuzz_target.h"

#include "xdg/key_file.h"
#include "xdg/mimeinfo_cache.h"

#include <algorithm>
#include <map>

using namespace kelp::posix::xdg;

KELP_FUZZ_TARGET(mimeinfo_cache)
{
    std::string_view text = kelp::fuzz::text(data, size);
    std::map<std::string, std::vector<std::string>> expected;
    bool parsed =
        parse_key_file(text,
                       [&](std::string_view group, std::string_view key, std::string_view value)
                       {
                           if (group != "MIME Cache")
                               return;
                           std::vector<std::string> &ids = expected[std::string(key)];
                           for (std::string &id : split_list(value))
                               if (std::find(ids.begin(), ids.end(), id) == ids.end())
                                   ids.push_back(std::move(id));
                       });
    std::vector<std::string> ids;
    FUZZ_CHECK((mime_cache_ids(text, {}, ids) == 0) == parsed);
    if (!parsed)
        return 0;
    bool plain = true;
    for (const auto &[key, want] : expected)
    {
        /* A name that the text does not have adds nothing (one that it has would add its ids
         * in the text's order, which the table above does not keep). */
        std::vector<std::string> names{key};
        if (!expected.count("x-fuzz/none"))
            names.push_back("x-fuzz/none");
        ids.clear();
        FUZZ_CHECK(mime_cache_ids(text, names, ids) == 0);
        FUZZ_CHECK(ids == want);
        plain = plain && is_plain_key(key);
    }
    if (!plain)
        return 0;
    std::string written = mime_cache_text(expected);
    for (const auto &[key, all] : expected)
    {
        std::vector<std::string> want;
        for (const std::string &id : all)
            if (id.find('\\') == std::string::npos)
                want.push_back(id);
        ids.clear();
        FUZZ_CHECK(mime_cache_ids(written, {key}, ids) == 0);
        FUZZ_CHECK(ids == want);
    }
    return 0;
}
