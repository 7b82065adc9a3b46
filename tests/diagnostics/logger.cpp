/*
 * Writes diagnostic records as its arguments say, for the end-to-end tests of the diagnostics:
 * each run is a fresh process, with services not yet resolved and KELPDEBUG not yet read.
 *
 *   [T@]CLASS:CHANNEL:TEXT              a record call on CHANNEL: the byte test, then the log
 *   [T@]?CLASS:CHANNEL:FUNCTION:TEXT    kelp_dbg_log itself with FUNCTION; prints "ret N"
 *   race:N                              N threads write their first record at once, a warn
 *                                       record "race I" on the channel race, and check their
 *                                       last error; prints "race ok" or "race failed"
 *   close-stderr                        closes standard error: records fail to be written
 *   kelpdebug-from:PATH                 sets KELPDEBUG to the file's content, for values
 *                                       longer than the kernel lets one variable be (128 KiB)
 *
 * T is a thread number, 0 (the main thread) by default; other threads start on first use,
 * and each operation ends before the next begins. CLASS is fixme, err, warn, trace or a
 * number. CHANNEL and TEXT take the escapes \n, \t, \\ and \xHH; a leading 0x01 byte asks for the
 * bare header. Standard output gets "pid HEX" first, "tid T HEX" as each thread starts, and at the
 * end "lasterror N" and "errno N" for the main thread's last error and errno, which are 4660
 * and EDOM (33) before the first record.
 */
#include <kelp/debug.h>

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::string narrow(const WCHAR *s)
{
    std::string out;
    for (; *s; s++)
        out += (char)*s; /* the tests pass ASCII, and \xHH for anything else */
    return out;
}

std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++)
    {
        if (s[i] != '\\' || i + 1 == s.size())
        {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < s.size())
        {
            out += (char)std::stoi(s.substr(i + 1, 2), nullptr, 16);
            i += 2;
        }
        else
            out += c;
    }
    return out;
}

__kelp_debug_class parse_class(const std::string &name)
{
    static const char *const names[] = {"fixme", "err", "warn", "trace"};
    for (int i = 0; i < 4; i++)
        if (name == names[i])
            return (__kelp_debug_class)i;
    return (__kelp_debug_class)std::stoi(name);
}

/* Channel records made on first use, unresolved like the static ones. */
__kelp_debug_channel *channel(const std::string &name)
{
    static std::map<std::string, std::unique_ptr<__kelp_debug_channel>> channels;
    auto &ch = channels[name];
    if (!ch)
    {
        ch = std::make_unique<__kelp_debug_channel>();
        ch->flags = 0xff;
        snprintf(ch->name, sizeof(ch->name), "%s", name.c_str());
    }
    return ch.get();
}

void log_record(__kelp_debug_class cls, __kelp_debug_channel *ch, const std::string &text)
{
    if (!text.empty() && text[0] == '\1')
        __KELP_DPRINTF(cls, ch)("\1%s", text.c_str() + 1);
    else
        __KELP_DPRINTF(cls, ch)("%s", text.c_str());
}

void log_direct(__kelp_debug_class cls, __kelp_debug_channel *ch, const std::string &function,
                const std::string &text)
{
    int ret = !text.empty() && text[0] == '\1'
                  ? kelp_dbg_log(cls, ch, function.c_str(), "\1%s", text.c_str() + 1)
                  : kelp_dbg_log(cls, ch, function.c_str(), "%s", text.c_str());
    printf("ret %d\n", ret);
}

/* Splits at the first `fields - 1` colons. */
std::vector<std::string> split(const std::string &s, size_t fields)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < fields)
    {
        size_t colon = s.find(':', start);
        if (colon == std::string::npos)
            break;
        out.push_back(s.substr(start, colon - start));
        start = colon + 1;
    }
    out.push_back(s.substr(start));
    return out;
}

void run_operation(const std::string &op)
{
    if (!op.empty() && op[0] == '?')
    {
        auto f = split(op.substr(1), 4);
        if (f.size() == 4)
            log_direct(parse_class(f[0]), channel(unescape(f[1])), f[2], unescape(f[3]));
        return;
    }
    auto f = split(op, 3);
    if (f.size() == 3)
        log_record(parse_class(f[0]), channel(unescape(f[1])), unescape(f[2]));
}

/* A thread that runs one operation at a time for the main thread. */
struct worker
{
    std::mutex lock;
    std::condition_variable wake;
    std::function<void()> job;
    std::thread thread;

    explicit worker(int number)
    {
        thread = std::thread(
            [this, number]
            {
                printf("tid %d %lx\n", number, (long)syscall(SYS_gettid));
                for (;;)
                {
                    std::unique_lock<std::mutex> held(lock);
                    wake.wait(held, [this] { return bool(job); });
                    job();
                    job = nullptr;
                    held.unlock();
                    wake.notify_all();
                }
            });
        thread.detach();
    }

    void run(std::function<void()> f)
    {
        std::unique_lock<std::mutex> held(lock);
        job = std::move(f);
        wake.notify_all();
        wake.wait(held, [this] { return !job; });
    }
};

void race_record(int i)
{
    static __kelp_debug_channel __kelp_dbch_race = {0xff, "race"};
    WARN_(race)("race %d\n", i);
}

void race(int threads)
{
    std::atomic<int> arrived{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> all;
    all.reserve((size_t)threads);
    for (int i = 0; i < threads; i++)
        all.emplace_back(
            [&, i]
            {
                DWORD mine = 1000 + (DWORD)i;
                SetLastError(mine);
                arrived++;
                while (arrived.load() < threads)
                    ;
                race_record(i);
                if (GetLastError() != mine)
                    failed = true;
            });
    for (auto &t : all)
        t.join();
    printf("race %s\n", failed ? "failed" : "ok");
}

} // namespace

extern "C" int wmain(int argc, WCHAR **argv)
{
    printf("pid %x\n", (unsigned)getpid());
    fflush(stdout);
    SetLastError(4660);
    errno = EDOM;
    std::map<int, std::unique_ptr<worker>> workers;
    for (int i = 1; i < argc; i++)
    {
        std::string op = narrow(argv[i]);
        if (op.rfind("kelpdebug-from:", 0) == 0)
        {
            std::string value;
            if (FILE *f = fopen(op.substr(15).c_str(), "rb"))
            {
                char buffer[65536];
                for (size_t got; (got = fread(buffer, 1, sizeof(buffer), f)) > 0;)
                    value.append(buffer, got);
                fclose(f);
            }
            setenv("KELPDEBUG", value.c_str(), 1);
            continue;
        }
        if (op == "close-stderr")
        {
            close(2);
            continue;
        }
        if (op.rfind("race:", 0) == 0)
        {
            race(std::stoi(op.substr(5)));
            continue;
        }
        int number = 0;
        if (op.size() > 1 && op[1] == '@' && op[0] >= '0' && op[0] <= '9')
        {
            number = op[0] - '0';
            op.erase(0, 2);
        }
        if (!number)
        {
            run_operation(op);
            continue;
        }
        auto &w = workers[number];
        if (!w)
            w = std::make_unique<worker>(number);
        w->run([op] { run_operation(op); });
    }
    int error = errno;
    printf("lasterror %u\n", (unsigned)GetLastError());
    printf("errno %d\n", error);
    /* Like the programs it stands in for, it ends without destructors: the workers still wait. */
    ExitProcess(0);
}
