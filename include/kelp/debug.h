/*
 * Diagnostics front end: channels, classes, the record call and the debug form of strings.
 *
 * Every module that logs includes this header. A record of a class that is off costs one
 * test of the channel's flags byte; its arguments are not evaluated. The work is done by four
 * services of the diagnostics module (taken from the host runtime when it exports them):
 * the channel flags, the record header, the record text, and the copies of debug strings.
 */
#ifndef KELP_DEBUG_H
#define KELP_DEBUG_H

#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

enum __kelp_debug_class : unsigned int
{
    __KELP_DBCL_FIXME = 0,
    __KELP_DBCL_ERR = 1,
    __KELP_DBCL_WARN = 2,
    __KELP_DBCL_TRACE = 3,
    /* Not a record class: bit 7 of a flags byte marks flags not resolved yet. */
    __KELP_DBCL_INIT = 7
};

struct __kelp_debug_channel
{
    unsigned char flags; /* bit c: class c enabled; bit 7: not resolved yet */
    char name[15];       /* NUL-terminated, at most 14 characters */
};

extern "C"
{
    unsigned char __kelp_dbg_get_channel_flags(struct __kelp_debug_channel *channel);
    int __kelp_dbg_header(enum __kelp_debug_class cls, struct __kelp_debug_channel *channel,
                          const char *function);
    int __kelp_dbg_output(const char *str);
    const char *__kelp_dbg_strdup(const char *str);
}

#define __KELP_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

static inline int __KELP_FORMAT(1, 0) kelp_dbg_vprintf(const char *format, va_list args)
{
    char buffer[1024];

    vsnprintf(buffer, sizeof(buffer), format, args);
    return __kelp_dbg_output(buffer);
}

static inline int __KELP_FORMAT(1, 2) kelp_dbg_printf(const char *format, ...)
{
    va_list args;
    int ret;

    va_start(args, format);
    ret = kelp_dbg_vprintf(format, args);
    va_end(args);
    return ret;
}

static inline const char *__KELP_FORMAT(1, 0) kelp_dbg_vsprintf(const char *format, va_list args)
{
    char buffer[200];

    vsnprintf(buffer, sizeof(buffer), format, args);
    return __kelp_dbg_strdup(buffer);
}

static inline const char *__KELP_FORMAT(1, 2) kelp_dbg_sprintf(const char *format, ...)
{
    va_list args;
    const char *ret;

    va_start(args, format);
    ret = kelp_dbg_vsprintf(format, args);
    va_end(args);
    return ret;
}

static inline int __KELP_FORMAT(4, 0)
    kelp_dbg_vlog(enum __kelp_debug_class cls, struct __kelp_debug_channel *channel,
                  const char *function, const char *format, va_list args)
{
    int ret;

    /* A leading 0x01 asks for a bare header: thread id only, no class, channel or function. */
    if (*format == '\1')
    {
        format++;
        function = NULL;
    }
    if ((ret = __kelp_dbg_header(cls, channel, function)) == -1)
        return ret;
    return ret + kelp_dbg_vprintf(format, args);
}

static inline int __KELP_FORMAT(4, 5)
    kelp_dbg_log(enum __kelp_debug_class cls, struct __kelp_debug_channel *channel,
                 const char *function, const char *format, ...)
{
    va_list args;
    int ret;

    va_start(args, format);
    ret = kelp_dbg_vlog(cls, channel, function, format, args);
    va_end(args);
    return ret;
}

/* The debug form of a UTF-16 string: L"..." with C escapes, cut at about 290 bytes. */
static inline const char *kelp_dbgstr_wn(const WCHAR *str, int n)
{
    static const char hex[] = "0123456789abcdef";
    char buffer[300], *dst = buffer;

    if (!str)
        return "(null)";
    if ((ULONG_PTR)str >> 16 == 0)
        return kelp_dbg_sprintf("#%04x", (unsigned int)((ULONG_PTR)str & 0xffff));
    if (IsBadStringPtrW(str, n == -1 ? (UINT_PTR)-1 : (UINT_PTR)n))
        return "(invalid)";
    if (n == -1)
        for (n = 0; str[n]; n++)
            ;
    *dst++ = 'L';
    *dst++ = '"';
    while (n > 0 && dst - buffer <= 290)
    {
        WCHAR c = *str++;
        n--;
        char escape = c == '\n'   ? 'n'
                      : c == '\r' ? 'r'
                      : c == '\t' ? 't'
                      : c == '"'  ? '"'
                      : c == '\\' ? '\\'
                                  : 0;
        if (escape)
        {
            *dst++ = '\\';
            *dst++ = escape;
        }
        else if (c >= ' ' && c <= 126)
            *dst++ = (char)c;
        else
        {
            *dst++ = '\\';
            *dst++ = hex[(c >> 12) & 0x0f];
            *dst++ = hex[(c >> 8) & 0x0f];
            *dst++ = hex[(c >> 4) & 0x0f];
            *dst++ = hex[c & 0x0f];
        }
    }
    *dst++ = '"';
    if (n > 0)
    {
        *dst++ = '.';
        *dst++ = '.';
        *dst++ = '.';
    }
    *dst = 0;
    return __kelp_dbg_strdup(buffer);
}

static inline const char *kelp_dbgstr_w(const WCHAR *s)
{
    return kelp_dbgstr_wn(s, -1);
}

static inline const char *debugstr_w(const WCHAR *s)
{
    return kelp_dbgstr_wn(s, -1);
}

/* The full test: the inline byte first, then the service, which resolves the channel. */
static inline int kelp_dbg_class_enabled(enum __kelp_debug_class cls,
                                         struct __kelp_debug_channel *channel)
{
    return (channel->flags & (1 << cls)) && (__kelp_dbg_get_channel_flags(channel) & (1 << cls));
}

/*
 * The record call. CLASS_(channel)(format, args...) makes the full test and only then
 * evaluates the arguments: the macro opens an if-block that __KELP_DBG_LOG, applied to the
 * caller's parenthesised arguments, closes. A channel's byte is unresolved (all bits set)
 * until its first query, so the inline byte alone would let the first record of every
 * channel build its debug strings, off or not.
 */
#define __KELP_DPRINTF(dbcl, dbch)                                                                 \
    do                                                                                             \
    {                                                                                              \
        struct __kelp_debug_channel *const __dbch = (dbch);                                        \
        const enum __kelp_debug_class __dbcl = (dbcl);                                             \
        if (kelp_dbg_class_enabled(__dbcl, __dbch))                                                \
    __KELP_DBG_LOG

#define __KELP_DBG_LOG(...)                                                                        \
    {                                                                                              \
        kelp_dbg_log(__dbcl, __dbch, __func__, __VA_ARGS__);                                       \
    }                                                                                              \
    }                                                                                              \
    while (0)

#define TRACE_(ch) __KELP_DPRINTF(__KELP_DBCL_TRACE, &__kelp_dbch_##ch)
#define WARN_(ch) __KELP_DPRINTF(__KELP_DBCL_WARN, &__kelp_dbch_##ch)
#define ERR_(ch) __KELP_DPRINTF(__KELP_DBCL_ERR, &__kelp_dbch_##ch)
#define FIXME_(ch) __KELP_DPRINTF(__KELP_DBCL_FIXME, &__kelp_dbch_##ch)

#define TRACE __KELP_DPRINTF(__KELP_DBCL_TRACE, __kelp_dbch___default)
#define WARN __KELP_DPRINTF(__KELP_DBCL_WARN, __kelp_dbch___default)
#define ERR __KELP_DPRINTF(__KELP_DBCL_ERR, __kelp_dbch___default)
#define FIXME __KELP_DPRINTF(__KELP_DBCL_FIXME, __kelp_dbch___default)

#define TRACE_ON(ch) kelp_dbg_class_enabled(__KELP_DBCL_TRACE, &__kelp_dbch_##ch)
#define WARN_ON(ch) kelp_dbg_class_enabled(__KELP_DBCL_WARN, &__kelp_dbch_##ch)
#define ERR_ON(ch) kelp_dbg_class_enabled(__KELP_DBCL_ERR, &__kelp_dbch_##ch)

/* Channels are per-module records, unresolved (0xff) until their first query. */
#define KELP_DECLARE_DEBUG_CHANNEL(ch)                                                             \
    static struct __kelp_debug_channel __kelp_dbch_##ch = {0xff, #ch}
#define KELP_DEFAULT_DEBUG_CHANNEL(ch)                                                             \
    KELP_DECLARE_DEBUG_CHANNEL(ch);                                                                \
    static struct __kelp_debug_channel *const __kelp_dbch___default = &__kelp_dbch_##ch

#endif
