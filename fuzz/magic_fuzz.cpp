/*
 * The magic file reader and matcher on any bytes: two folders' magic files and the start of a
 * file to sniff. Whatever the rules say, a match reads only the bytes it is given (ASan
 * watches), ends, names only types that the files declare, once each, and sees no further
 * into the file than the extent that the rules report.
 *
 * Input: a big-endian 16-bit length and the more important folder's file after its header,
 * the same for the other folder, then the file's bytes. Missing parts are empty.
 */
#include "fuzz_target.h"

#include "xdg/magic.h"

#include <algorithm>
#include <set>

using kelp::posix::xdg::magic;

namespace
{

/* The next length-prefixed part of the input. */
std::string_view take_part(std::string_view &in)
{
    if (in.size() < 2)
    {
        in = {};
        return {};
    }
    size_t n = (size_t)(unsigned char)in[0] << 8 | (unsigned char)in[1];
    in.remove_prefix(2);
    std::string_view part = in.substr(0, n);
    in.remove_prefix(part.size());
    return part;
}

} // namespace

KELP_FUZZ_TARGET(magic)
{
    std::string_view in = kelp::fuzz::text(data, size);
    const std::string header("MIME-Magic\0\n", 12);
    std::string first = header + std::string(take_part(in));
    std::string second = header + std::string(take_part(in));
    magic m;
    m.add(first);
    m.add(second);
    FUZZ_CHECK(m.extent() <= kelp::posix::xdg::max_magic_extent);

    const auto *file = reinterpret_cast<const unsigned char *>(in.data());
    std::vector<std::string_view> types = m.matches(file, in.size());
    FUZZ_CHECK(std::set<std::string_view>(types.begin(), types.end()).size() == types.size());
    for (std::string_view type : types)
        FUZZ_CHECK(first.find(":" + std::string(type) + "]\n") != std::string::npos ||
                   second.find(":" + std::string(type) + "]\n") != std::string::npos);
    if (m.extent() < kelp::posix::xdg::max_magic_extent)
        FUZZ_CHECK(m.matches(file, std::min(in.size(), m.extent())) == types);
    return 0;
}
