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

/* The ids that the [MIME Cache] group of `text` gives any of `names`, in the order the text
 * has them, each once, appended to `ids`. 0, or ERROR_BAD_FORMAT for a malformed text
 * (`ids` is then left as it was). Any bytes; the fuzzing entry point. */
DWORD mime_cache_ids(std::string_view text, const std::vector<std::string> &names,
                     std::vector<std::string> &ids);

/* Whether a text can be written as a value (or a key) of a key file as it is and read back the
 * same: no control bytes, no '\\' or ';', no blank at either end, and for a key neither '='
 * nor '[' nor a blank nor a leading '#'. */
bool is_plain_value(std::string_view s);
bool is_plain_key(std::string_view s);

/* The [MIME Cache] group for `types` (type -> ids): every key must be plain; the ids are
 * escaped so that each reads back as it was, and an id with a backslash, which cannot, is
 * left out. */
std::string mime_cache_text(const std::map<std::string, std::vector<std::string>> &types);

} // namespace kelp::posix::xdg

#endif
