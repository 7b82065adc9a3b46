/*
 * Thread and process ids are the kernel's; the tick count is milliseconds since boot.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{

TEST(thread_ids, are_the_kernel_ids)
{
    EXPECT_EQ(GetCurrentProcessId(), (DWORD)getpid());
    DWORD main_id = GetCurrentThreadId();
    EXPECT_EQ(main_id, (DWORD)syscall(SYS_gettid));
    DWORD other = 0, kernel = 0;
    std::thread(
        [&]
        {
            other = GetCurrentThreadId();
            kernel = (DWORD)syscall(SYS_gettid);
        })
        .join();
    EXPECT_EQ(other, kernel);
    EXPECT_NE(other, main_id);
}

/* /proc/uptime reads the same clock in hundredths of a second. */
uint64_t uptime_ms()
{
    double seconds = 0;
    std::ifstream("/proc/uptime") >> seconds;
    return (uint64_t)(seconds * 1000);
}

TEST(tick_count, counts_milliseconds_since_boot)
{
    uint64_t before = uptime_ms();
    DWORD ticks = GetTickCount();
    uint64_t after = uptime_ms();
    /* in 32-bit arithmetic, so that a wrapped count compares right */
    EXPECT_LE((DWORD)(ticks - (DWORD)before), (DWORD)(after - before) + 20) << ticks;
}

} // namespace
