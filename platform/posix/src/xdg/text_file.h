/*
 * Reading the small text files of the desktop standards (globs2, mimeapps.list, desktop
 * entries) with bounds: a FIFO, a device or an oversized file given as a configuration file
 * is refused instead of blocking or filling memory.
 */
#ifndef KELP_POSIX_XDG_TEXT_FILE_H
#define KELP_POSIX_XDG_TEXT_FILE_H

#include <windows.h>

#include <string>
#include <string_view>

namespace kelp::posix::xdg
{

/* Larger configuration files than this are not read at all. */
constexpr size_t max_config_file_size = 4 << 20;

/* The whole content of a regular file of at most `limit` bytes: 0, or the error.
 * ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when there is no file of that name, also when
 * the name is that of a folder, FIFO or device (no such file for the caller);
 * ERROR_INVALID_DATA when it is larger; the open or read error otherwise. */
DWORD read_regular_file(const std::string &path, std::string &content,
                        size_t limit = max_config_file_size);
/*
 * A regular file mapped read-only, for the large files a request scans once (mimeinfo.cache,
 * the saved folder indexes): no copy and no zeroed buffer. The desktop's tools replace these
 * files by rename, which leaves a mapping as it was; a file truncated in place under it would
 * fault, the same risk as with the MIME database's own cache.
 */
class mapped_text
{
  public:
    mapped_text() = default;
    mapped_text(const mapped_text &) = delete;
    mapped_text &operator=(const mapped_text &) = delete;
    mapped_text(mapped_text &&other) noexcept;
    mapped_text &operator=(mapped_text &&other) noexcept;
    ~mapped_text();

    std::string_view text() const { return {data_, size_}; }
    /* Maps `size` bytes of the open regular file `fd`: 0 or the error. */
    DWORD map(int fd, size_t size);

  private:
    const char *data_ = nullptr;
    size_t size_ = 0;
};

/* The file mapped, under the rules of read_regular_file. */
DWORD map_regular_file(const std::string &path, mapped_text &out,
                       size_t limit = max_config_file_size);

/* The same for the callers that only care whether they got the text. */
bool read_text_file(const std::string &path, std::string &content,
                    size_t limit = max_config_file_size);

} // namespace kelp::posix::xdg

#endif
