/*
 * Reading and writing the [MIME Cache] group. A folder's cache can hold thousands of lines
 * and a request asks it for a few types: the text is checked once, line by line, and what is
 * kept of it is where each line lies and its key, so that the ids of a type are split from
 * its own lines alone, and a saved table of those places lets a later process skip the check
 * of a text it has seen. The lines follow the key file rules of desktop entries; a text that
 * breaks them is refused as a whole, as any malformed key file is.
 */
#include "mimeinfo_cache.h"
#include "key_file.h"

#include <string.h>

#include <algorithm>

namespace kelp::posix::xdg
{

DWORD mime_cache_lines(std::string_view text, std::vector<mime_cache_line> &lines)
{
    std::vector<mime_cache_line> found;
    bool in_group = false, any_group = false;
    for (size_t at = 0; at < text.size();)
    {
        size_t eol = text.find('\n', at);
        if (eol == std::string_view::npos)
            eol = text.size();
        std::string_view line = text.substr(at, eol - at);
        size_t line_at = at;
        at = eol + 1;
        if (line.size() > max_key_file_line || line.find('\0') != std::string_view::npos)
            return ERROR_BAD_FORMAT;
        std::string_view trimmed = trim_blanks(line);
        if (trimmed.empty() || trimmed.front() == '#')
            continue;
        if (trimmed.front() == '[')
        {
            if (trimmed.back() != ']' || trimmed.size() < 3 ||
                trimmed.substr(1, trimmed.size() - 2).find_first_of("[]") != std::string_view::npos)
                return ERROR_BAD_FORMAT;
            in_group = trimmed == "[MIME Cache]";
            any_group = true;
            continue;
        }
        size_t equals = trimmed.find('=');
        if (!any_group || equals == std::string_view::npos ||
            trim_blanks(trimmed.substr(0, equals)).empty())
            return ERROR_BAD_FORMAT;
        if (in_group)
            found.push_back(
                {std::string(trim_blanks(trimmed.substr(0, equals))), line_at, line.size()});
    }
    lines.swap(found);
    return 0;
}

bool mime_cache_line_value(std::string_view text, const mime_cache_line &line,
                           std::string_view &value)
{
    if (line.at > text.size() || line.size > text.size() - line.at ||
        (line.at > 0 && text[line.at - 1] != '\n') ||
        (line.at + line.size < text.size() && text[line.at + line.size] != '\n'))
        return false;
    std::string_view whole = text.substr(line.at, line.size);
    size_t equals = whole.find('=');
    if (equals == std::string_view::npos || memchr(whole.data(), '\n', whole.size()) ||
        trim_blanks(whole.substr(0, equals)) != line.type)
        return false;
    value = trim_blanks(whole.substr(equals + 1));
    return true;
}

void append_list_items(std::string_view value, std::vector<std::string_view> &items)
{
    /* A ';' ends an item unless a backslash escapes it, as split_list reads it. */
    for (size_t from = 0, end = 0; from <= value.size(); from = ++end)
    {
        while (end < value.size() && (value[end] != ';' || (end > 0 && value[end - 1] == '\\')))
            end++;
        std::string_view item = trim_blanks(value.substr(from, end - from));
        if (!item.empty())
            items.push_back(item);
    }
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

bool is_plain_item(std::string_view item)
{
    if (item.empty() || item.front() == ' ' || item.back() == ' ')
        return false;
    for (char c : item)
        if (c == ';' || c == '\\' || c == '\n' || c == '\r' || c == '\t')
            return false;
    return true;
}

bool append_list_item(std::string &value, std::string_view item)
{
    if (is_plain_item(item))
        return value.append(item) += ';', true;
    /* The reader takes backslash-semicolon for a ';' wherever it stands, also after a
     * backslash that escapes another: an item with a backslash cannot be written so that it
     * reads back. */
    if (item.find('\\') != std::string_view::npos)
        return false;
    /* The other escapes that the reader undoes: the list's "\;", the string escapes, and "\s"
     * for a blank that it would otherwise trim. */
    for (size_t i = 0; i < item.size(); i++)
    {
        char c = item[i];
        if (c == ';')
            value += "\\;";
        else if (c == '\n')
            value += "\\n";
        else if (c == '\r')
            value += "\\r";
        else if (c == '\t')
            value += "\\t";
        else if (c == ' ' && (i == 0 || i + 1 == item.size()))
            value += "\\s";
        else
            value += c;
    }
    value += ';';
    return true;
}

std::string mime_cache_text(const std::map<std::string_view, std::vector<std::string_view>> &types,
                            std::vector<mime_cache_line> *lines)
{
    size_t size = 16;
    for (const auto &[type, ids] : types)
    {
        size += type.size() + 2;
        for (std::string_view id : ids)
            size += id.size() + 1;
    }
    std::string text;
    text.reserve(size);
    text += "[MIME Cache]\n";
    for (const auto &[type, ids] : types)
    {
        size_t at = text.size();
        text += type;
        text += '=';
        for (std::string_view id : ids)
            text.append(id) += ';';
        if (lines)
            lines->push_back({std::string(type), at, text.size() - at});
        text += '\n';
    }
    return text;
}

} // namespace kelp::posix::xdg
