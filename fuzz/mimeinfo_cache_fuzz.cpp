/*
 * The [MIME Cache] lines on any text, against the general key file parser: they are found in
 * exactly the texts that parser accepts, and the lines of each key give it the ids that
 * parser's lines give it, each once. A table written out reads back the same, less the ids
 * with a backslash, and the lines its writer names are those its reader finds.
 *
 * Input: the text of a mimeinfo.cache file.
 */
#include "fuzz_target.h"

#include "xdg/key_file.h"
#include "xdg/mimeinfo_cache.h"

#include <algorithm>
#include <deque>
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
    std::vector<mime_cache_line> lines;
    FUZZ_CHECK((mime_cache_lines(text, lines) == 0) == parsed);
    if (!parsed)
        return 0;
    /* The ids of a key from its lines, in the text's order, read as the application index
     * reads them: the items as written, and split_list on those with a backslash. */
    auto ids_of =
        [](std::string_view in, const std::vector<mime_cache_line> &all, const std::string &key)
    {
        std::vector<std::string> ids;
        for (const mime_cache_line &l : all)
        {
            std::string_view value;
            std::vector<std::string_view> items;
            if (l.type != key)
                continue;
            FUZZ_CHECK(mime_cache_line_value(in, l, value));
            append_list_items(value, items);
            for (std::string_view item : items)
            {
                std::vector<std::string> read{std::string(item)};
                if (item.find('\\') != std::string_view::npos)
                    read = split_list(item);
                FUZZ_CHECK(read.size() <= 1);
                if (!read.empty() && std::find(ids.begin(), ids.end(), read[0]) == ids.end())
                    ids.push_back(read[0]);
            }
        }
        return ids;
    };
    bool plain = true;
    for (const auto &[key, want] : expected)
    {
        FUZZ_CHECK(ids_of(text, lines, key) == want);
        plain = plain && is_plain_key(key);
    }
    /* A line is found only where it lies. */
    for (const mime_cache_line &l : lines)
    {
        std::string_view value;
        FUZZ_CHECK(!mime_cache_line_value(text, {l.type, l.at + 1, l.size - 1}, value));
    }
    if (!plain)
        return 0;
    /* the ids as the writer takes them, the ones with a backslash left out */
    std::deque<std::string> items;
    std::map<std::string_view, std::vector<std::string_view>> table;
    for (const auto &[key, all] : expected)
        for (const std::string &id : all)
        {
            std::string item;
            FUZZ_CHECK(append_list_item(item, id) == (id.find('\\') == std::string::npos));
            FUZZ_CHECK(is_plain_item(id) == (item.size() == id.size() + 1));
            if (!item.empty())
            {
                std::string_view kept = items.emplace_back(std::move(item));
                table[key].push_back(kept.substr(0, kept.size() - 1));
            }
        }
    std::vector<mime_cache_line> written_lines, read_lines;
    std::string written = mime_cache_text(table, &written_lines);
    FUZZ_CHECK(mime_cache_lines(written, read_lines) == 0);
    FUZZ_CHECK(read_lines.size() == written_lines.size());
    for (size_t i = 0; i < read_lines.size(); i++)
        FUZZ_CHECK(read_lines[i].type == written_lines[i].type &&
                   read_lines[i].at == written_lines[i].at &&
                   read_lines[i].size == written_lines[i].size);
    for (const auto &[key, all] : expected)
    {
        std::vector<std::string> want;
        for (const std::string &id : all)
            if (id.find('\\') == std::string::npos)
                want.push_back(id);
        FUZZ_CHECK(ids_of(written, written_lines, key) == want);
    }
    return 0;
}
