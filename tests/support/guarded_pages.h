/*
 * Memory that ends in a page nobody may read, for tests of code that must notice an
 * unreadable string instead of faulting on it.
 */
#ifndef KELP_TEST_GUARDED_PAGES_H
#define KELP_TEST_GUARDED_PAGES_H

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>
#include <unistd.h>

class guarded_pages
{
  public:
    explicit guarded_pages(size_t readable_pages = 2)
        : page_((size_t)sysconf(_SC_PAGESIZE)), size_(page_ * (readable_pages + 1))
    {
        void *map =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(map, MAP_FAILED);
        base_ = static_cast<char *>(map);
        guard_ = base_ + page_ * readable_pages;
        EXPECT_EQ(mprotect(guard_, page_, PROT_NONE), 0);
    }
    ~guarded_pages() { munmap(base_, size_); }
    guarded_pages(const guarded_pages &) = delete;
    guarded_pages &operator=(const guarded_pages &) = delete;

    size_t page_size() const { return page_; }
    /* The first byte that cannot be read. */
    char *guard() const { return guard_; }
    /* Copies the units so that `slack` bytes are left between their end and the guard. */
    const WCHAR *place(const std::u16string &units, size_t slack = 0) const
    {
        char *at = guard_ - slack - units.size() * sizeof(WCHAR);
        memcpy(at, units.data(), units.size() * sizeof(WCHAR));
        return reinterpret_cast<const WCHAR *>(at);
    }

  private:
    size_t page_, size_;
    char *base_ = nullptr, *guard_ = nullptr;
};

#endif
