/*
 * The process heap: zeroed blocks, resizing, and the calls Windows refuses.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <stdint.h>

namespace
{

bool all_bytes(const unsigned char *p, size_t n, unsigned char value)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != value)
            return false;
    return true;
}

TEST(heap, zero_memory_gives_zeroed_blocks)
{
    auto *p = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 1000));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_bytes(p, 1000, 0));
    EXPECT_EQ((uintptr_t)p % 16, 0u);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
}

/* Shrinking leaves the old bytes in place; growing again with HEAP_ZERO_MEMORY must zero
 * everything past the size the block had, not only what the allocator adds. */
TEST(heap, realloc_keeps_the_content_and_zeroes_the_growth)
{
    HANDLE heap = GetProcessHeap();
    auto *p = static_cast<unsigned char *>(HeapAlloc(heap, 0, 64));
    ASSERT_NE(p, nullptr);
    memset(p, 0xab, 64);
    p = static_cast<unsigned char *>(HeapReAlloc(heap, 0, p, 10));
    ASSERT_NE(p, nullptr);
    p = static_cast<unsigned char *>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 60));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_bytes(p, 10, 0xab));
    EXPECT_TRUE(all_bytes(p + 10, 50, 0));
    p = static_cast<unsigned char *>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 100000));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_bytes(p, 10, 0xab));
    EXPECT_TRUE(all_bytes(p + 10, 100000 - 10, 0));
    EXPECT_TRUE(HeapFree(heap, 0, p));
}

TEST(heap, refusals)
{
    HANDLE heap = GetProcessHeap();
    EXPECT_EQ(HeapAlloc(heap, 0, SIZE_MAX), nullptr);
    EXPECT_EQ(HeapAlloc((HANDLE)0x1234, 0, 10), nullptr);
    EXPECT_EQ(HeapReAlloc(heap, 0, nullptr, 10), nullptr);
    void *p = HeapAlloc(heap, 0, 10);
    EXPECT_EQ(HeapReAlloc(heap, 0, p, SIZE_MAX), nullptr);
    EXPECT_TRUE(HeapFree(heap, 0, p)); /* still the old block */
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));
    SetLastError(0);
    EXPECT_FALSE(HeapFree((HANDLE)0x1234, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

/* LocalFree takes what the layer's FormatMessageW allocates: malloc'ed blocks. */
TEST(heap, local_free_releases_malloced_blocks)
{
    EXPECT_EQ(LocalFree(malloc(10)), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

} // namespace
