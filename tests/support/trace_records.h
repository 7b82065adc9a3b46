/*
 * Reading the trace records that `start` and the layer write on standard error, so that the
 * end-to-end tests see what the launcher handed to the platform. A record's text is split
 * into "key value" fields; a string value in its debug form (L"...", debug_form.h) is decoded
 * back to the bytes it stands for, the way the layer turns UTF-16 into a Unix name (a lone
 * surrogate U+DC80 + b is the byte b).
 */
#ifndef KELP_TEST_TRACE_RECORDS_H
#define KELP_TEST_TRACE_RECORDS_H

#include "debug_form.h"

#include <map>
#include <string>
#include <vector>

namespace kelp::test
{

struct trace_record
{
    std::string text;                          /* after "function " */
    std::map<std::string, std::string> fields; /* decoded; a null string is "(null)" */

    std::string operator[](const std::string &key) const
    {
        auto it = fields.find(key);
        return it == fields.end() ? "<missing " + key + ">" : it->second;
    }
};

inline void append_utf8(std::string &out, char32_t c)
{
    if (c >= 0xdc80 && c <= 0xdcff)
        out += (char)(c - 0xdc00);
    else if (c < 0x80)
        out += (char)c;
    else if (c < 0x800)
    {
        out += (char)(0xc0 | (c >> 6));
        out += (char)(0x80 | (c & 0x3f));
    }
    else if (c < 0x10000)
    {
        out += (char)(0xe0 | (c >> 12));
        out += (char)(0x80 | ((c >> 6) & 0x3f));
        out += (char)(0x80 | (c & 0x3f));
    }
    else
    {
        out += (char)(0xf0 | (c >> 18));
        out += (char)(0x80 | ((c >> 12) & 0x3f));
        out += (char)(0x80 | ((c >> 6) & 0x3f));
        out += (char)(0x80 | (c & 0x3f));
    }
}

/* Decodes the debug string at text[pos] (L"..." or (null)); pos moves past it. A string cut by
 * the debug form keeps its "..." mark. */
inline std::string decode_debug_string(const std::string &text, size_t &pos)
{
    if (text.compare(pos, 6, "(null)") == 0)
    {
        pos += 6;
        return "(null)";
    }
    if (text.compare(pos, 2, "L\"") != 0)
        return "<not a debug string>";
    pos += 2;
    std::u16string units;
    if (!read_debug_units(text, pos, units))
        return "<not a debug string>";
    std::string out;
    for (size_t i = 0; i < units.size(); i++)
    {
        char32_t c = units[i];
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
            units[i + 1] < 0xe000)
            c = 0x10000 + ((c - 0xd800) << 10) + (units[++i] - 0xdc00);
        append_utf8(out, c);
    }
    if (text.compare(pos, 3, "...") == 0)
    {
        pos += 3;
        out += "...";
    }
    return out;
}

/* "key value key value ...": a value is a debug string or a word. */
inline std::map<std::string, std::string> parse_fields(const std::string &text)
{
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t sp = text.find(' ', pos);
        if (sp == std::string::npos)
            break;
        std::string key = text.substr(pos, sp - pos);
        pos = sp + 1;
        if (text.compare(pos, 2, "L\"") == 0 || text.compare(pos, 6, "(null)") == 0)
            fields[key] = decode_debug_string(text, pos);
        else
        {
            size_t end = text.find(' ', pos);
            fields[key] =
                text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? text.size() : end;
        }
        while (pos < text.size() && text[pos] == ' ')
            pos++;
    }
    return fields;
}

/* The records "class:channel:function text" in a standard error text, in order. */
inline std::vector<trace_record> find_records(const std::string &err, const std::string &tag)
{
    std::vector<trace_record> out;
    const std::string needle = ":" + tag + " ";
    size_t line = 0;
    while (line < err.size())
    {
        size_t end = err.find('\n', line);
        if (end == std::string::npos)
            end = err.size();
        std::string l = err.substr(line, end - line);
        size_t at = l.find(needle);
        if (at != std::string::npos)
        {
            trace_record r;
            r.text = l.substr(at + needle.size());
            r.fields = parse_fields(r.text);
            out.push_back(r);
        }
        line = end + 1;
    }
    return out;
}

/* The records of a function that begin with `first_key`: one per call, on entry. */
inline std::vector<trace_record> call_records(const std::string &err, const std::string &tag,
                                              const std::string &first_key)
{
    std::vector<trace_record> out;
    for (auto &r : find_records(err, tag))
        if (r.text.rfind(first_key + " ", 0) == 0)
            out.push_back(r);
    return out;
}

inline std::vector<trace_record> process_records(const std::string &err)
{
    return call_records(err, "trace:process:CreateProcessW", "app");
}

inline std::vector<trace_record> shell_records(const std::string &err)
{
    return call_records(err, "trace:shell:ShellExecuteExW", "mask");
}

/* The search list and stem of the launcher's "Searching in '%s' for '%s'" record. */
struct search_record
{
    std::string list, stem;
};

inline std::vector<search_record> search_records(const std::string &err)
{
    std::vector<search_record> out;
    for (const auto &r : find_records(err, "trace:start:search_path"))
    {
        search_record s;
        size_t pos = r.text.find("Searching in '");
        if (pos == std::string::npos)
            continue;
        pos += 14;
        s.list = decode_debug_string(r.text, pos);
        pos = r.text.find("for '", pos);
        if (pos == std::string::npos)
            continue;
        pos += 5;
        s.stem = decode_debug_string(r.text, pos);
        out.push_back(s);
    }
    return out;
}

} // namespace kelp::test

#endif
