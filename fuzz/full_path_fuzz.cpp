/*
 * GetFullPathNameW on any name: the Win32 length conventions (the size needed with its NUL
 * for a small buffer, the length without it on success), no write past the buffer given,
 * the file part at the last component, and a full form that is its own full form.
 *
 * Input: the first byte chooses the reading of the rest: odd, UTF-16LE code units; even,
 * each byte one character of a small alphabet of separators, dots, drive letters and
 * verbatim prefixes, so that short inputs reach the interesting shapes. Either stops at the
 * first NUL unit.
 */
#include "fuzz_target.h"

#include <windows.h>

#include <memory>

namespace
{

std::u16string name_from(const uint8_t *data, size_t size)
{
    static const char16_t alphabet[] = u"\\/.:aZc?xu n\x00e9\xdc80";
    std::u16string name;
    if (data[0] & 1)
    {
        for (size_t i = 1; i + 1 < size && (data[i] || data[i + 1]); i += 2)
            name += (char16_t)(data[i] | data[i + 1] << 8);
    }
    else
    {
        for (size_t i = 1; i < size; i++)
            name += alphabet[data[i] % (sizeof(alphabet) / sizeof(alphabet[0]) - 1)];
    }
    return name;
}

/* The full form of name, through a buffer of exactly `size` units so that the sanitizer sees
 * any write past it; the return value in *ret. */
std::u16string full_form(const std::u16string &name, DWORD size, DWORD *ret, size_t *part)
{
    std::unique_ptr<WCHAR[]> buffer(size ? new WCHAR[size] : nullptr);
    WCHAR *file_part = reinterpret_cast<WCHAR *>(1);
    *ret = GetFullPathNameW(name.c_str(), size, buffer.get(), &file_part);
    if (!*ret || *ret >= size)
        return u"";
    std::u16string out(buffer.get());
    FUZZ_CHECK(out.size() == *ret);
    if (file_part)
    {
        FUZZ_CHECK(file_part > buffer.get() && file_part < buffer.get() + *ret);
        FUZZ_CHECK(file_part[-1] == u'\\');
        *part = (size_t)(file_part - buffer.get());
    }
    else
        *part = std::u16string::npos;
    return out;
}

} // namespace

KELP_FUZZ_TARGET(full_path)
{
    if (!size)
        return 0;
    std::u16string name = name_from(data, size);

    DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (!needed)
    {
        FUZZ_CHECK(GetLastError() != 0);
        return 0;
    }
    DWORD ret;
    size_t part;
    /* One unit short: the size needed again, and nothing written past the buffer. */
    full_form(name, needed - 1, &ret, &part);
    FUZZ_CHECK(ret == needed);

    std::u16string full = full_form(name, needed, &ret, &part);
    FUZZ_CHECK(ret == needed - 1);
    size_t last = full.find_last_of(u'\\');
    FUZZ_CHECK(last != std::u16string::npos);
    FUZZ_CHECK(part == (last + 1 == full.size() ? std::u16string::npos : last + 1));

    /* Rooted at a drive or a double separator; a full form is its own full form. */
    FUZZ_CHECK((full.size() >= 3 && full[1] == u':' && full[2] == u'\\') ||
               full.compare(0, 2, u"\\\\") == 0);
    DWORD again_needed = GetFullPathNameW(full.c_str(), 0, nullptr, nullptr);
    std::u16string again = full_form(full, again_needed, &ret, &part);
    FUZZ_CHECK(again == full);
    return 0;
}
