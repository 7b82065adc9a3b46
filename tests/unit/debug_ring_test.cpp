/*
 * The ring of debug-string copies: the last 32 stay readable, each new copy frees the one made
 * 32 copies before it, and racing threads free every copy exactly once.
 */
#include <kelp/debug.h>

#include <gtest/gtest.h>

#include <malloc.h>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KELP_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELP_TEST_ASAN 1
#endif
#endif
#ifdef KELP_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace
{

/* Bytes in use on the heap, from whichever allocator serves this build. */
size_t allocated_bytes()
{
#ifdef KELP_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

TEST(copy_ring, keeps_the_last_32_copies)
{
    std::vector<std::string> texts;
    std::vector<const char *> copies;
    for (int i = 0; i < 40; i++)
    {
        texts.push_back("copy " + std::to_string(i));
        copies.push_back(__kelp_dbg_strdup(texts.back().c_str()));
        EXPECT_NE(copies.back(), texts.back().c_str());
    }
    for (int i = 8; i < 40; i++)
        EXPECT_STREQ(copies[i], texts[i].c_str());
}

TEST(copy_ring, the_33rd_copy_frees_the_first)
{
    const std::string big(8 << 20, 'b');
    size_t before = allocated_bytes();
    const char *first = __kelp_dbg_strdup(big.c_str());
    for (int i = 0; i < 31; i++)
        __kelp_dbg_strdup("small");
    /* small copies come and go around it; only the big one moves the count by megabytes */
    EXPECT_GT(allocated_bytes(), before + big.size() / 2);
    EXPECT_EQ(first[0], 'b');
    EXPECT_EQ(first[big.size() - 1], 'b');
    __kelp_dbg_strdup("small");
    EXPECT_LT(allocated_bytes(), before + big.size() / 2);
}

/* A ring that lost an exchange would free a copy twice or never; the sanitizer build tells. */
TEST(copy_ring, racing_threads_share_it)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(
            []
            {
                for (int i = 0; i < 5000; i++)
                    __kelp_dbg_strdup("racing copy");
            });
    for (auto &t : threads)
        t.join();
    const char *last = __kelp_dbg_strdup("after the race");
    EXPECT_STREQ(last, "after the race");
}

} // namespace
