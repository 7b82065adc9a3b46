/*
 * The debug form of wide strings (kelp_dbgstr_wn): whatever the code units and the count,
 * the result fits its 300-byte buffer, is L"..." with only printable ASCII inside, and its
 * escapes read back give exactly the first code units of the string: all n of them, or,
 * marked by a trailing "...", fewer.
 *
 * Input: the first byte chooses the count (-1, the whole length, or a shorter one); the rest
 * is the string as UTF-16LE code units, cut at the first NUL unit.
 */
#include "debug_form.h"
#include "fuzz_target.h"

#include <kelp/debug.h>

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
    size_t pos = 2;
    FUZZ_CHECK(kelp::test::read_debug_units(form, pos, units) && pos == close + 1);
    FUZZ_CHECK(str.compare(0, units.size(), units) == 0);
    FUZZ_CHECK(cut ? units.size() < taken : units.size() == taken);
    /* Nothing is left out while there is room: a cut form has used its 290 bytes. */
    FUZZ_CHECK(!cut || close > 290);
    return 0;
}
