/*
 * The diagnostic services behind include/kelp/debug.h: channel flags, record headers, record
 * text and the ring of debug-string copies, and the channel settings read from KELPDEBUG.
 *
 * Each service is a small front that, on its first call, looks for an export of the same name
 * in the host runtime's ntdll.dll (found once for all four) and otherwise settles on the
 * built-in version here. The fronts keep their choice in a slot that is written once, by
 * atomic exchange; racing first calls all store the same value. No lock is taken: the header,
 * the open-line marker and the copy ring use atomic exchanges and increments only, and the
 * one wait is that of a query racing the very first one, until the settings are read.
 *
 * KELPDEBUG is a comma-separated list of items [class]+channel, [class]-channel or channel,
 * where class is fixme, err, warn or trace (none: every class) and the channel "all" means
 * every channel without a setting of its own. It is read once, on the first query.
 */
#include <kelp/debug.h>

#include <atomic>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <time.h>

KELP_DECLARE_DEBUG_CHANNEL(timestamp);
KELP_DECLARE_DEBUG_CHANNEL(pid);

namespace
{

const char *const debug_classes[] = {"fixme", "err", "warn", "trace"};

/* ---- Channel settings ---------------------------------------------------------------------- */

/* Sorted by name (strcmp order), names unique; on the process heap, never freed. */
__kelp_debug_channel *debug_options;
int nb_debug_options = -1; /* -1 until KELPDEBUG has been read */
int options_size;
unsigned char default_flags = (1 << __KELP_DBCL_FIXME) | (1 << __KELP_DBCL_ERR);

constexpr size_t max_name_length = sizeof(debug_options->name) - 1;

/* Record names always end within the array; a caller's record might not, so the comparison
 * stops at the array's end too. */
int compare_name(const char *name, const __kelp_debug_channel &option)
{
    return strncmp(name, option.name, sizeof(option.name));
}

/* The index of the record for name, or -1 with *insert_at the place it would go. */
int find_option(const char *name, int *insert_at)
{
    int min = 0, max = nb_debug_options - 1;
    while (min <= max)
    {
        int pos = (min + max) / 2;
        int res = compare_name(name, debug_options[pos]);
        if (!res)
            return pos;
        if (res > 0)
            min = pos + 1;
        else
            max = pos - 1;
    }
    *insert_at = min;
    return -1;
}

void add_option(const char *name, unsigned char set, unsigned char clear)
{
    int min;
    int found = find_option(name, &min);
    if (found >= 0)
    {
        debug_options[found].flags = (unsigned char)((debug_options[found].flags & ~clear) | set);
        return;
    }
    if (nb_debug_options == options_size)
    {
        /* A heap that will not grow leaves no room for the item: it is dropped like a
         * malformed one, and the settings made so far stay. */
        if (options_size > INT_MAX / 2)
            return;
        int new_size = options_size ? options_size * 2 : 16;
        size_t bytes = (size_t)new_size * sizeof(*debug_options);
        void *grown = debug_options ? HeapReAlloc(GetProcessHeap(), 0, debug_options, bytes)
                                    : HeapAlloc(GetProcessHeap(), 0, bytes);
        if (!grown)
            return;
        debug_options = static_cast<__kelp_debug_channel *>(grown);
        options_size = new_size;
    }
    if (min < nb_debug_options)
        memmove(&debug_options[min + 1], &debug_options[min],
                (size_t)(nb_debug_options - min) * sizeof(*debug_options));
    strcpy(debug_options[min].name, name);
    debug_options[min].flags = (unsigned char)((default_flags & ~clear) | set);
    nb_debug_options++;
}

/* Items are taken as they are: blanks and case count, and nothing about an ignored item is
 * reported. */
void parse_options(char *str)
{
    char *next;
    for (char *item = str; item; item = next)
    {
        if ((next = strchr(item, ',')))
            *next++ = 0;

        char *p = item + strcspn(item, "+-");
        unsigned char set, clear;
        const char *name;
        if (*p && p > item)
        {
            size_t len = (size_t)(p - item);
            size_t i;
            for (i = 0; i < 4; i++)
                if (strlen(debug_classes[i]) == len && !memcmp(debug_classes[i], item, len))
                    break;
            if (i == 4)
                continue;
            set = *p == '+' ? (unsigned char)(1 << i) : 0;
            clear = *p == '-' ? (unsigned char)(1 << i) : 0;
            name = p + 1;
        }
        else if (*item == '-')
        {
            set = 0;
            clear = 0xff;
            name = item + 1;
        }
        else
        {
            set = 0xff;
            clear = 0;
            name = *item == '+' ? item + 1 : item;
        }

        if (!*name)
            continue;
        if (!strcmp(name, "all"))
            default_flags = (unsigned char)((default_flags & ~clear) | set);
        else if (strlen(name) <= max_name_length)
            add_option(name, set, clear);
    }
}

/* The settings of a KELPDEBUG value (null: not set), parsed in a copy of their own. */
void load_options(const char *value)
{
    nb_debug_options = 0;
    if (!value)
        return;
    char *copy = _strdup(value);
    if (!copy)
        return;
    parse_options(copy);
    free(copy);
}

void init_options()
{
    load_options(getenv("KELPDEBUG"));
}

/* ---- Built-in services --------------------------------------------------------------------- */

/* This program logs from one thread, but the services may be called from any: a query that
 * races the first one waits until the settings are complete instead of reading them half
 * made. Reading them must therefore never log (the heap and _strdup do not). */
std::atomic<int> options_state{0}; /* 0 unread, 1 being read, 2 read */

void read_options_once()
{
    if (options_state.load(std::memory_order_acquire) == 2)
        return;
    int unread = 0;
    if (options_state.compare_exchange_strong(unread, 1, std::memory_order_acq_rel))
    {
        init_options();
        options_state.store(2, std::memory_order_release);
        return;
    }
    while (options_state.load(std::memory_order_acquire) != 2)
        ;
}

unsigned char fallback__kelp_dbg_get_channel_flags(struct __kelp_debug_channel *channel)
{
    read_options_once();

    int insert_at;
    int found = find_option(channel->name, &insert_at);
    if (found >= 0)
        return debug_options[found].flags;

    /* Resolving the byte lets the inline test of later record calls filter on its own. Racing
     * first queries store the same value. */
    if (__atomic_load_n(&channel->flags, __ATOMIC_RELAXED) & (1 << __KELP_DBCL_INIT))
        __atomic_store_n(&channel->flags, default_flags, __ATOMIC_RELAXED);
    return default_flags;
}

/*
 * A reader of standard error that has gone away must not end the program with SIGPIPE: the
 * signal is held blocked for the write, and one that the write raised is taken back, so that
 * neither the process nor a later unblocking sees it. The write just fails, unreported.
 */
int write_stderr(const char *text, size_t len)
{
#ifdef SIGPIPE /* only where writes raise it: Windows has no such signal */
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    size_t written = fwrite(text, 1, len, stderr);
    if (written < len && !was_pending)
    {
        const timespec no_wait = {0, 0};
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return (int)written;
#else
    return (int)fwrite(text, 1, len, stderr);
#endif
}

/* The thread whose last text did not end its line, 0 when none did. */
std::atomic<DWORD> partial_line_tid{0};

int fallback__kelp_dbg_header(enum __kelp_debug_class cls, struct __kelp_debug_channel *channel,
                              const char *function)
{
    /* The query comes first whatever the class: it resolves the channel's byte. */
    unsigned char flags = __kelp_dbg_get_channel_flags(channel);
    if ((unsigned)cls >= 8 || !(flags & (1u << cls)))
        return -1;

    /* This thread's previous text left its line open: the record continues it. */
    DWORD tid = GetCurrentThreadId();
    if (partial_line_tid.load(std::memory_order_relaxed) == tid)
        return 0;

    char buffer[200];
    char *pos = buffer, *const end = buffer + sizeof(buffer);
    if (TRACE_ON(timestamp))
    {
        DWORD ticks = GetTickCount();
        pos += snprintf(pos, (size_t)(end - pos), "%3u.%03u:", (unsigned)(ticks / 1000),
                        (unsigned)(ticks % 1000));
    }
    if (TRACE_ON(pid))
        pos += snprintf(pos, (size_t)(end - pos), "%04x:", (unsigned)GetCurrentProcessId());
    pos += snprintf(pos, (size_t)(end - pos), "%04x:", (unsigned)tid);
    /* The name is read at most to the end of its field, NUL or not. */
    if (function && cls < 4)
        snprintf(pos, (size_t)(end - pos), "%s:%.*s:%s ", debug_classes[cls],
                 (int)sizeof(channel->name), channel->name, function);
    return write_stderr(buffer, strlen(buffer));
}

int fallback__kelp_dbg_output(const char *str)
{
    size_t len = strlen(str);
    if (!len)
        return 0;
    partial_line_tid.exchange(str[len - 1] == '\n' ? 0 : GetCurrentThreadId());
    return write_stderr(str, len);
}

/* Copies live in a ring of 32: each new one frees the one made 32 copies earlier. */
std::atomic<char *> list[32];
std::atomic<int32_t> pos{0};

const char *fallback__kelp_dbg_strdup(const char *str)
{
    char *copy = _strdup(str);
    /* Callers hand the result straight to a "%s"; a constant keeps the record readable. */
    if (!copy)
        return "(no memory)";
    /* in unsigned arithmetic: the counter wraps after 2^32 copies */
    unsigned idx = ((unsigned)pos.fetch_add(1) + 1u) & 31;
    free(list[idx].exchange(copy));
    return copy;
}

/* ---- Service resolution -------------------------------------------------------------------- */

/* Code of the layer logs between a failing system call and its reading of errno, so a record
 * leaves errno as it found it, whatever its writes or its first lookups set. */
struct errno_kept
{
    int saved = errno;
    ~errno_kept() { errno = saved; }
};

std::atomic<decltype(&__kelp_dbg_get_channel_flags)> p__kelp_dbg_get_channel_flags;
std::atomic<decltype(&__kelp_dbg_header)> p__kelp_dbg_header;
std::atomic<decltype(&__kelp_dbg_output)> p__kelp_dbg_output;
std::atomic<decltype(&__kelp_dbg_strdup)> p__kelp_dbg_strdup;

/*
 * The host runtime, looked up once for the four services: finding a module walks every object
 * the process has loaded, the dearest part of the first record, and the host runtime is in the
 * process from its start (preloaded) or not at all, so one answer serves all four. Racing
 * first lookups store the same answer.
 */
std::atomic<bool> host_looked_up{false};
std::atomic<HMODULE> host_module{nullptr};

HMODULE host_runtime()
{
    if (host_looked_up.load(std::memory_order_acquire))
        return host_module.load(std::memory_order_relaxed);
    HMODULE module = GetModuleHandleW(TEXT("ntdll.dll"));
    host_module.store(module, std::memory_order_relaxed);
    host_looked_up.store(true, std::memory_order_release);
    return module;
}

/* A log call must not change the thread's last error, so the lookup saves and restores it. */
template <typename F> F load_func(std::atomic<F> &slot, const char *name, F fallback)
{
    F func = slot.load(std::memory_order_acquire);
    if (func)
        return func;

    DWORD error = GetLastError();
    HMODULE ntdll = host_runtime();
    FARPROC proc = ntdll ? GetProcAddress(ntdll, name) : nullptr;
    /* Through void (*)(void), the generic function pointer type, as exports have no type. */
    func = proc ? reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(proc)) : fallback;
    slot.exchange(func);
    SetLastError(error);
    return func;
}

} // namespace

/*
 * Replaces the settings read so far with those of `value` (null: KELPDEBUG not set), as if it
 * were the variable read on the first query. The process reads its settings only once; the
 * KELPDEBUG fuzz harness and its replay need the parser again for every input. Channel bytes
 * already resolved keep their value.
 */
void kelp_dbg_load_settings(const char *value)
{
    options_state.store(2, std::memory_order_release);
    default_flags = (1 << __KELP_DBCL_FIXME) | (1 << __KELP_DBCL_ERR);
    load_options(value);
}

extern "C"
{

    unsigned char __kelp_dbg_get_channel_flags(struct __kelp_debug_channel *channel)
    {
        errno_kept kept;
        return load_func(p__kelp_dbg_get_channel_flags, "__kelp_dbg_get_channel_flags",
                         fallback__kelp_dbg_get_channel_flags)(channel);
    }

    int __kelp_dbg_header(enum __kelp_debug_class cls, struct __kelp_debug_channel *channel,
                          const char *function)
    {
        errno_kept kept;
        return load_func(p__kelp_dbg_header, "__kelp_dbg_header",
                         fallback__kelp_dbg_header)(cls, channel, function);
    }

    int __kelp_dbg_output(const char *str)
    {
        errno_kept kept;
        return load_func(p__kelp_dbg_output, "__kelp_dbg_output", fallback__kelp_dbg_output)(str);
    }

    const char *__kelp_dbg_strdup(const char *str)
    {
        errno_kept kept;
        return load_func(p__kelp_dbg_strdup, "__kelp_dbg_strdup", fallback__kelp_dbg_strdup)(str);
    }
}
