/*
 * The "key file" syntax that desktop entries, mimeapps.list and mimeinfo.cache share
 * (Desktop Entry Specification, "Basic format of the file").
 */
#ifndef KELP_POSIX_XDG_KEY_FILE_H
#define KELP_POSIX_XDG_KEY_FILE_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::posix::xdg
{

/* Lines longer than this make a file malformed. */
constexpr size_t max_key_file_line = size_t{64} * 1024;

using key_file_visitor =
    std::function<void(std::string_view group, std::string_view key, std::string_view value)>;

/*
 * Calls `visit` for each Key=Value line with its group, in file order; the value is raw (no
 * escapes applied). False when the text is malformed: a NUL byte, a line that is neither a
 * comment, a group header nor an entry, an entry before the first group, or an overlong
 * line. Entries already visited stay visited; callers discard their result on false.
 */
bool parse_key_file(std::string_view text, const key_file_visitor &visit);

/* s without the blanks (space, tab) around it and a carriage return at its end: how keys,
 * values and list elements are read. */
std::string_view trim_blanks(std::string_view s);

/* Whether `s` ends with `suffix` (a desktop id's ".desktop"). */
inline bool ends_with(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

/* The string escapes \s \n \t \r \\ of a value; other backslashes are kept. */
std::string unescape_value(std::string_view value);

/* A ';'-separated list ("\;" is a literal semicolon), empty elements dropped, each element
 * unescaped and trimmed. */
std::vector<std::string> split_list(std::string_view value);

/* Locale suffixes to try for a localised key, best first: from LC_ALL, LC_MESSAGES, LANG
 * (lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang). Empty for C and POSIX. */
std::vector<std::string> message_locale_variants();

} // namespace kelp::posix::xdg

#endif
