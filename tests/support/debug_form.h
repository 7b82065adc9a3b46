/*
 * Reading back the debug form of a wide string, L"..." as the diagnostics write it: printable
 * ASCII as itself, \n \r \t \" \\ by name, and every other code unit as a backslash and four
 * lowercase hex digits. The end-to-end tests read the strings of trace records with it, and
 * the fuzz harness of the debug form checks with it that a form reads back to its string, so
 * it accepts only what the diagnostics write.
 */
#ifndef KELP_TEST_DEBUG_FORM_H
#define KELP_TEST_DEBUG_FORM_H

#include <stddef.h>

#include <string>

namespace kelp::test
{

inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* The code units of the form whose text starts at text[pos], just past its L", up to its
 * closing quote; pos moves past that quote. False on what the diagnostics never write: a byte
 * outside printable ASCII, a missing closing quote, a malformed escape, or the hex escape of a
 * code unit that has a shorter form. */
inline bool read_debug_units(const std::string &text, size_t &pos, std::u16string &units)
{
    while (pos < text.size())
    {
        char c = text[pos++];
        if (c < 0x20 || c > 0x7e)
            return false;
        if (c == '"')
            return true;
        if (c != '\\')
        {
            units += (char16_t)c;
            continue;
        }
        if (pos == text.size())
            return false;
        switch (text[pos++])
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
            pos--;
            if (text.size() - pos < 4)
                return false;
            unsigned v = 0;
            for (int k = 0; k < 4; k++)
            {
                int d = hex_digit(text[pos + k]);
                if (d < 0)
                    return false;
                v = v << 4 | (unsigned)d;
            }
            if ((v >= 0x20 && v <= 0x7e) || v == '\n' || v == '\r' || v == '\t')
                return false;
            units += (char16_t)v;
            pos += 4;
        }
    }
    return false;
}

} // namespace kelp::test

#endif
