/*
 * The debug form of wide strings (kelp_dbgstr_wn): whatever the code units and the count,
 * the result fits its 300-byte buffer, is L"..." with only printable ASCII inside, and its
 * escapes read back give exactly the first code units of the string: all n of them, or,
 * marked by a trailing "...", fewer.
 *
 * Input: the first byte chooses the count (-1, the whole length, or a shorter one); the rest
 * is the string as UTF-16LE code units, cut at the first NUL unit.
 */
#include "fuzz_target.h"

#include <kelp/debug.h>

namespace
{

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* The code units that the text between the quotes stands for; false on a malformed escape. */
bool read_back(const std::string &body, std::u16string &units)
{
    for (size_t i = 0; i < body.size(); i++)
    {
        char c = body[i];
        FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
        if (c != '\\')
        {
            if (c == '"')
                return false; /* quotes inside are always escaped */
            units += (char16_t)c;
            continue;
        }
        if (++i == body.size())
            return false;
        switch (body[i])
        {
        case 'n':
            units += u'\n';
            break;
        case 'r':
            units += u'\r';
            break;
        case 't':
            units += u'\t';
            break;
        case '"':
            units += u'"';
            break;
        case '\\':
            units += u'\\';
            break;
        default:
            if (body.size() - i < 4)
                return false;
            unsigned v = 0;
            for (int k = 0; k < 4; k++)
            {
                int d = hex_digit(body[i + k]);
                if (d < 0)
                    return false;
                v = v << 4 | (unsigned)d;
            }
            /* Printable ASCII and the five named ones never take the long form. */
            if (v >= 0x20 && v <= 0x7e && v != '"' && v != '\\')
                return false;
            if (v == '\n' || v == '\r' || v == '\t')
                return false;
            units += (char16_t)v;
            i += 3;
        }
    }
    return true;
}

} // namespace

KELP_FUZZ_TARGET(debug_string)
{
    if (!size)
        return 0;
    std::u16string str;
    for (size_t i = 1; i + 1 < size; i += 2)
    {
        char16_t c = (char16_t)(data[i] | data[i + 1] << 8);
        if (!c)
            break;
        str += c;
    }
    int n = data[0] == 0xff ? -1 : data[0] == 0xfe ? (int)str.size() : data[0] % (str.size() + 1);
    size_t taken = n == -1 ? str.size() : (size_t)n;

    std::string form = kelp_dbgstr_wn(str.c_str(), n);
    FUZZ_CHECK(form.size() < 300);
    FUZZ_CHECK(form.size() >= 3 && form.compare(0, 2, "L\"") == 0);
    bool cut = form.size() >= 6 && form.compare(form.size() - 4, 4, "\"...") == 0;
    size_t close = form.size() - (cut ? 4 : 1);
    FUZZ_CHECK(form[close] == '"');

    std::u16string units;
    FUZZ_CHECK(read_back(form.substr(2, close - 2), units));
    FUZZ_CHECK(str.compare(0, units.size(), units) == 0);
    FUZZ_CHECK(cut ? units.size() < taken : units.size() == taken);
    /* Nothing is left out while there is room: a cut form has used its 290 bytes. */
    FUZZ_CHECK(!cut || close > 290);
    return 0;
}
