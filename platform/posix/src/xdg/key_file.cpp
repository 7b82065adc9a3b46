/*
 * Key file parsing, shared by the desktop-entry and MIME-association readers.
 *
 * Rules (Desktop Entry Specification 1.5): lines are separated by LF; blank lines and lines
 * beginning with '#' are ignored; "[name]" starts a group; other lines are "Key = Value",
 * spaces around '=' ignored. Anything else makes the file invalid, and an invalid file is
 * ignored as a whole by its readers.
 */
#include "key_file.h"

#include <stdlib.h>

namespace kelp::posix::xdg
{
// A carriage return is cut only from the end, which lets files with CRLF line ends parse. The
// result is a view into the caller's text.
std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Keys are visited while parsing goes on, so a visitor may already have stored some when a later
// line makes the result false; callers must then drop what they gathered. The views passed to it
// point into `text`.
bool parse_key_file(std::string_view text, const key_file_visitor &visit)
{
    if (text.find('\0') != std::string_view::npos)
        return false;
    std::string_view group;
    bool in_group = false;
    while (!text.empty())
    {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        // Measured before trimming, so blanks around a line count towards the limit.
        if (line.size() > max_key_file_line)
            return false;
        line = trim_blanks(line);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[')
        {
            // The size check refuses "[]", a group without a name.
            if (line.back() != ']' || line.size() < 3)
                return false;
            group = line.substr(1, line.size() - 2);
            if (group.find_first_of("[]") != std::string_view::npos)
                return false;
            in_group = true;
            continue;
        }
        size_t equals = line.find('=');
        if (!in_group || equals == std::string_view::npos || equals == 0)
            return false;
        // Still able to come out empty: in "\r=x" the carriage return survives the line's trimming
        // but not the key's.
        std::string_view key = trim_blanks(line.substr(0, equals));
        if (key.empty())
            return false;
        // Only the first '=' separates, so "Exec=env A=b" gives the value "env A=b".
        visit(group, key, trim_blanks(line.substr(equals + 1)));
    }
    return true;
}

// An unknown escape keeps its backslash, as does a lone one at the end. Exec depends on this: its
// quoting is a second layer that split_exec resolves afterwards, so \\$ in the file becomes \$
// here and $ there.
std::string unescape_value(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); i++)
    {
        if (value[i] != '\\' || i + 1 == value.size())
        {
            out += value[i];
            continue;
        }
        switch (value[++i])
        {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            out += value[i];
        }
    }
    return out;
}

// Resolves "\;" while splitting, as unescape_value would leave its backslash in place. "a\;b;c;"
// gives "a;b" and "c"; the empty item after the last ';' is dropped.
std::vector<std::string> split_list(std::string_view value)
{
    std::vector<std::string> items;
    std::string raw;
    auto flush = [&]
    {
        std::string item = unescape_value(trim_blanks(raw));
        if (!item.empty())
            items.push_back(item);
        raw.clear();
    };
    for (size_t i = 0; i < value.size(); i++)
    {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == ';')
        {
            raw += ';';
            i++;
        }
        else if (value[i] == ';')
            flush();
        else
            raw += value[i];
    }
    flush();
    return items;
}

// Best match first, since parse_desktop_entry uses the position as rank. "sr_RS.UTF-8@latin" gives
// sr_RS@latin, sr_RS, sr@latin, sr.
std::vector<std::string> message_locale_variants()
{
    const char *locale = nullptr;
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if ((locale = getenv(name)) && *locale)
            break;
    std::vector<std::string> variants;
    if (!locale || !*locale)
        return variants;
    std::string value = locale;
    // No variants for the untranslated locales, which leaves the plain Name as the only match.
    if (value == "C" || value == "POSIX" || value.compare(0, 2, "C.") == 0)
        return variants;
    std::string modifier;
    size_t at = value.find('@');
    if (at != std::string::npos)
    {
        // Taken off before the encoding is cut at the dot, or it would be lost with it. The '@'
        // stays in, ready for appending.
        modifier = value.substr(at);
        value.erase(at);
    }
    value = value.substr(0, value.find('.'));
    std::string lang = value.substr(0, value.find('_'));
    bool has_country = lang.size() != value.size();
    if (has_country && !modifier.empty())
        variants.push_back(value + modifier);
    if (has_country)
        variants.push_back(value);
    if (!modifier.empty())
        variants.push_back(lang + modifier);
    variants.push_back(lang);
    return variants;
}

} // namespace kelp::posix::xdg
