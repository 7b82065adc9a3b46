/*
 * What one applications/ folder says about MIME types: which of its desktop entries list
 * which type, as a [MIME Cache] group, found without reading every entry where that can be
 * trusted, and the private folder where such indexes are kept across processes.
 */
#ifndef KELP_POSIX_XDG_APPLICATION_FOLDER_H
#define KELP_POSIX_XDG_APPLICATION_FOLDER_H

#include "mimeinfo_cache.h"
#include "text_file.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <set>
#include <stdint.h>
#include <string>
#include <vector>

namespace kelp::posix::xdg
{

struct folder_index
{
    /* a [MIME Cache] group: type -> ids of this folder's entries, from a file or made here */
    std::vector<mime_cache_line> lines;
    /* The part of the text each line lies in, when there are several: 0 for the text of the
     * file or made here, n for the n-th part of a saved index. */
    std::vector<uint32_t> line_part;
    mapped_text file; /* mimeinfo.cache */
    std::string made;
    const char *source = ""; /* where it came from, for the trace */
    size_t entries_read = 0; /* desktop entries read to make it */

    /* The parts of a saved index, each read from the store (`store`, which outlives this) when
     * a line in it is first wanted; one of another save than `generation` is no part of it. */
    struct saved_part
    {
        bool read = false;
        std::shared_ptr<const void> bytes;
        std::string_view text;
    };
    std::vector<saved_part> saved;
    int store = -1;
    std::string folder, generation;

    /* A folder changed too lately for an index of it to be saved has its saved index or cache
     * taken as it is, with the changes since: the ids (as written) of the entries gone or
     * replaced, left out of its lines, and the entries read now with the types they list,
     * added after them. */
    std::set<std::string, std::less<>> gone;
    struct read_entry
    {
        std::string written, types;
    };
    std::vector<read_entry> read_since;

    /* The ids that the lines give `type` as they are written (append_list_items), appended.
     * False when a line is not where the table says: a part missing or of another save, or a
     * file changed in place since its table was made. The views stay valid with this. */
    bool items_of(const std::string &type, std::vector<std::string_view> &items);

  private:
    std::string_view part_text(size_t part);
};

/*
 * The index of `folder` (an applications/ folder): its mimeinfo.cache while that is trusted,
 * else the index saved in the folder `store` (a descriptor from open_cache_folder) while the
 * folder is unchanged, else one made from the entries (and saved in `store` for the next
 * process), reading only those that the saved index does not know by name and inode. `store`
 * -1: nothing is saved or read there. `from_entries`: made from the entries whatever there is,
 * all of them read, for a caller that found a line of a cache or saved index not where its
 * table said. 0, or the error of a folder that is not there or cannot be read.
 */
DWORD index_folder(const std::string &folder, int store, folder_index &index,
                   bool from_entries = false);

} // namespace kelp::posix::xdg

#endif
