/*
 * The KELPDEBUG parser against a model of the channel settings written for the harness:
 * items left to right, classes fixme/err/warn/trace before a sign, "all" for every channel
 * without a setting of its own, names of at most 14 bytes, everything else ignored.
 *
 * Input: the value of the variable (up to its first NUL, as getenv would give it). Every
 * channel it names, and a few that it may not, must get the model's flags from the channel
 * service; a channel without a setting must have its flags byte resolved to the default.
 */
#include "fuzz_target.h"

#include <kelp/debug.h>

#include <map>

/* dlls/kelpcrt0/debug.cpp: the settings of `value` instead of the ones read so far. */
void kelp_dbg_load_settings(const char *value);

namespace
{

struct settings_model
{
    std::map<std::string, unsigned char> channels;
    unsigned char default_flags = 3;

    void apply(const std::string &item)
    {
        static const char *const classes[] = {"fixme", "err", "warn", "trace"};
        unsigned char set = 0xff, clear = 0;
        std::string name = item;
        size_t sign = item.find_first_of("+-");
        if (sign != std::string::npos && sign > 0)
        {
            int cls = -1;
            for (int i = 0; i < 4; i++)
                if (item.compare(0, sign, classes[i]) == 0)
                    cls = i;
            if (cls < 0)
                return;
            set = item[sign] == '+' ? (unsigned char)(1 << cls) : 0;
            clear = item[sign] == '-' ? (unsigned char)(1 << cls) : 0;
            name = item.substr(sign + 1);
        }
        else if (sign == 0)
        {
            if (item[0] == '-')
            {
                set = 0;
                clear = 0xff;
            }
            name = item.substr(1);
        }
        if (name.empty())
            return;
        if (name == "all")
        {
            default_flags = (unsigned char)((default_flags & ~clear) | set);
            return;
        }
        if (name.size() > 14)
            return;
        auto it = channels.find(name);
        unsigned char base = it == channels.end() ? default_flags : it->second;
        channels[name] = (unsigned char)((base & ~clear) | set);
    }

    explicit settings_model(const std::string &value)
    {
        size_t start = 0;
        for (;;)
        {
            size_t comma = value.find(',', start);
            apply(value.substr(start, comma == std::string::npos ? comma : comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
};

void check_channel(const settings_model &model, const std::string &name)
{
    if (name.size() > 14 || name.find('\0') != std::string::npos)
        return;
    __kelp_debug_channel channel = {0xff, {}};
    memcpy(channel.name, name.data(), name.size());
    auto it = model.channels.find(name);
    unsigned char expected = it == model.channels.end() ? model.default_flags : it->second;
    FUZZ_CHECK(__kelp_dbg_get_channel_flags(&channel) == expected);
    /* A channel with a setting of its own stays unresolved, so that every record asks. */
    FUZZ_CHECK(channel.flags == (it == model.channels.end() ? model.default_flags : 0xff));
}

} // namespace

KELP_FUZZ_TARGET(kelpdebug)
{
    std::string value(kelp::fuzz::text(data, size));
    value = value.substr(0, value.find('\0'));
    kelp_dbg_load_settings(value.c_str());

    settings_model model(value);
    for (const auto &setting : model.channels)
        check_channel(model, setting.first);
    for (const char *name : {"start", "all", "pid", "timestamp", "", "s", "startstartstar"})
        check_channel(model, name);
    /* Names next to the ones set: prefixes and neighbours in the sort order. */
    for (const auto &setting : model.channels)
    {
        std::string near = setting.first;
        check_channel(model, near.substr(0, near.size() - 1));
        near.back()++;
        check_channel(model, near);
    }
    return 0;
}
