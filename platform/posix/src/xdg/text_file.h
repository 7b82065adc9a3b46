/*
 * Reading the small text files of the desktop standards (globs2, mimeapps.list, desktop
 * entries) with bounds: a FIFO, a device or an oversized file given as a configuration file
 * is refused instead of blocking or filling memory.
 */
#ifndef KELP_POSIX_XDG_TEXT_FILE_H
#define KELP_POSIX_XDG_TEXT_FILE_H

#include <string>

namespace kelp::posix::xdg
{

/* Larger configuration files than this are not read at all. */
constexpr size_t max_config_file_size = 4 << 20;

/* The whole content of a regular file of at most `limit` bytes; false otherwise. */
bool read_text_file(const std::string &path, std::string &content,
                    size_t limit = max_config_file_size);

} // namespace kelp::posix::xdg

#endif
