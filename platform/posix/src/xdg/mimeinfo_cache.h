/*
 * The text of an applications/ folder's mimeinfo.cache, as update-desktop-database writes it:
 * a [MIME Cache] group whose keys are the MIME types that the folder's entries list (as they
 * list them: an alias stays an alias) and whose values are the ids of those entries. The
 * folder index that we save of a folder without a usable cache has the same group.
 */
#ifndef KELP_POSIX_XDG_MIMEINFO_CACHE_H
#define KELP_POSIX_XDG_MIMEINFO_CACHE_H

#include <windows.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::posix::xdg
{

/* Where a line of the [MIME Cache] group lies in its text: the line's first byte and its size
 * (without the line feed), and the key it has. */
struct mime_cache_line
{
    std::string type;
    size_t at = 0, size = 0;
};

/* The lines of the [MIME Cache] group of `text`, in the text's order, replacing `lines`. 0, or
 * ERROR_BAD_FORMAT for a malformed text. Any bytes; the fuzzing entry point. */
DWORD mime_cache_lines(std::string_view text, std::vector<mime_cache_line> &lines);

/* The value of `line` (found by mime_cache_lines in `text`, or named by a saved table) as it
 * is written. False when `text` has no whole line of that key at that place. */
bool mime_cache_line_value(std::string_view text, const mime_cache_line &line,
                           std::string_view &value);
/* The items of a ';'-separated list value as they are written, each a view into `value`
 * that split_list would read as one item (its blanks trimmed; empty ones dropped), appended.
 * An item without a backslash is what split_list gives. */
void append_list_items(std::string_view value, std::vector<std::string_view> &items);

/* Whether a text can be written as a value (or a key) of a key file as it is and read back the
 * same: no control bytes, no '\\' or ';', no blank at either end, and for a key neither '='
 * nor '[' nor a blank nor a leading '#'. */
bool is_plain_value(std::string_view s);
bool is_plain_key(std::string_view s);

/* The [MIME Cache] group for `types` (type -> ids, each as append_list_item writes it, without
 * its ';'), with its lines when `lines` is given. Every key must be plain. */
std::string mime_cache_text(const std::map<std::string_view, std::vector<std::string_view>> &types,
                            std::vector<mime_cache_line> *lines = nullptr);

/* Appends `item` to a ';'-separated list value so that split_list reads it back as it is;
 * false, with nothing appended, for an item with a backslash, which cannot be written so. */
bool append_list_item(std::string &value, std::string_view item);
/* Whether append_list_item writes `item` as it is, with only the ';' after it. */
bool is_plain_item(std::string_view item);

} // namespace kelp::posix::xdg

#endif
