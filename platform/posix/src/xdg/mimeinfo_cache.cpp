/*
 * Reading and writing the [MIME Cache] group. A folder's cache can hold thousands of lines
 * and a request asks it for a few names, so the lookup walks the lines and compares keys in
 * place, without a table of the whole file or a copy of any line it does not want; it checks
 * the text as it goes, so that a request reads a cache once. The lines follow the key file
 * rules of desktop entries; a text that breaks them is refused as a whole, as any malformed
 * key file is.
 */
#include "mimeinfo_cache.h"
#include "key_file.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace kelp::posix::xdg
{
DWORD mime_cache_ids(std::string_view text, const std::vector<std::string> &names,
                     std::vector<std::string> &ids)
{
    std::vector<std::string> found;
    std::set<std::string> seen(ids.begin(), ids.end());
    bool in_group = false, any_group = false;
    while (!text.empty())
    {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.size() > max_key_file_line || line.find('\0') != std::string_view::npos)
            return ERROR_BAD_FORMAT;
        line = trim_blanks(line);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[')
        {
            if (line.back() != ']' || line.size() < 3 ||
                line.substr(1, line.size() - 2).find_first_of("[]") != std::string_view::npos)
                return ERROR_BAD_FORMAT;
            in_group = line == "[MIME Cache]";
            any_group = true;
            continue;
        }
        size_t equals = line.find('=');
        if (!any_group || equals == std::string_view::npos ||
            trim_blanks(line.substr(0, equals)).empty())
            return ERROR_BAD_FORMAT;
        if (!in_group)
            continue;
        std::string_view key = trim_blanks(line.substr(0, equals));
        if (std::find(names.begin(), names.end(), key) == names.end())
            continue;
        for (std::string &id : split_list(trim_blanks(line.substr(equals + 1))))
            if (seen.insert(id).second)
                found.push_back(std::move(id));
    }
    ids.insert(ids.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
    return 0;
}

bool is_plain_value(std::string_view s)
{
    if (s.empty() || s.front() == ' ' || s.back() == ' ')
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '\\' || c == ';')
            return false;
    return true;
}

bool is_plain_key(std::string_view s)
{
    return is_plain_value(s) && s.front() != '#' &&
           s.find_first_of("=[ ") == std::string_view::npos;
}

std::string mime_cache_text(const std::map<std::string, std::vector<std::string>> &types)
{
    std::string text = "[MIME Cache]\n";
    for (const auto &[type, ids] : types)
    {
        text += type;
        text += '=';
        for (const std::string &id : ids)
        {
            /* The reader takes backslash-semicolon for a ';' wherever it stands, also after a
             * backslash that escapes another: an id with a backslash cannot be written so
             * that it reads back. */
            if (id.find('\\') != std::string::npos)
                continue;
            /* The other escapes that the reader undoes: the list's "\;", the string escapes,
             * and "\s" for a blank that it would otherwise trim. */
            for (size_t i = 0; i < id.size(); i++)
            {
                char c = id[i];
                if (c == ';')
                    text += "\\;";
                else if (c == '\n')
                    text += "\\n";
                else if (c == '\r')
                    text += "\\r";
                else if (c == '\t')
                    text += "\\t";
                else if (c == ' ' && (i == 0 || i + 1 == id.size()))
                    text += "\\s";
                else
                    text += c;
            }
            text += ';';
        }
        text += '\n';
    }
    return text;
}

} // namespace kelp::posix::xdg
