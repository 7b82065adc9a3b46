/*
 * IsBadStringPtrW and the memory probes under it: unreadable memory is reported, never touched.
 */
#include "guarded_pages.h"
#include "core/core.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{

constexpr UINT_PTR up_to_nul = (UINT_PTR)-1;

struct probe_case
{
    const char *name;
    std::u16string units; /* placed to end `slack` bytes before the unreadable page */
    size_t slack;
    UINT_PTR max;
    BOOL bad;
};

/* Named cases read better in test listings than their bytes. */
void PrintTo(const probe_case &c, std::ostream *os)
{
    *os << c.name;
}

class string_probe : public testing::TestWithParam<probe_case>
{
};

TEST_P(string_probe, tells_readable_from_unreadable)
{
    const probe_case &c = GetParam();
    guarded_pages pages;
    SetLastError(77);
    EXPECT_EQ(IsBadStringPtrW(pages.place(c.units, c.slack), c.max), c.bad);
    EXPECT_EQ(GetLastError(), 77u);
}

const probe_case probe_cases[] = {
    {"nul_before_the_guard", std::u16string(u"ab\0", 3), 0, up_to_nul, FALSE},
    {"no_nul_before_the_guard", u"abc", 0, up_to_nul, TRUE},
    {"count_ends_at_the_guard", u"abc", 0, 3, FALSE},
    {"count_runs_past_the_guard", u"abc", 0, 4, TRUE},
    {"count_stops_before_the_nul", u"abc", 0, 1, FALSE},
    {"odd_address_within_bounds", u"abc", 1, 3, FALSE},
    /* the fourth unit would straddle the guard: one byte readable, one not */
    {"odd_address_unit_straddles_the_guard", u"abc", 1, 4, TRUE},
    /* two readable pages, the string crossing from one to the other at an odd address */
    {"crosses_a_page_boundary", u"x" + std::u16string(3000, u'y') + std::u16string(1, 0), 1,
     up_to_nul, FALSE},
    {"crosses_pages_up_to_the_guard", std::u16string(3000, u'y'), 0, up_to_nul, TRUE},
};

INSTANTIATE_TEST_SUITE_P(table, string_probe, testing::ValuesIn(probe_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(string_probe, edge_pointers)
{
    guarded_pages pages;
    EXPECT_TRUE(IsBadStringPtrW(nullptr, 1));
    EXPECT_TRUE(IsBadStringPtrW(reinterpret_cast<const WCHAR *>(pages.guard()), up_to_nul));
    EXPECT_TRUE(IsBadStringPtrW(reinterpret_cast<const WCHAR *>(pages.guard()), 1));
    EXPECT_TRUE(IsBadStringPtrW(reinterpret_cast<const WCHAR *>(-2), up_to_nul));
    /* nothing to read, nothing to fault on */
    EXPECT_FALSE(IsBadStringPtrW(nullptr, 0));
    EXPECT_FALSE(IsBadStringPtrW(reinterpret_cast<const WCHAR *>(pages.guard()), 0));
}

/* Both roads copy what is readable and refuse what is not, the pipe one being what serves
 * where process_vm_readv is refused. */
TEST(memory_probe, both_roads_copy_or_refuse)
{
    guarded_pages pages;
    char *tail = pages.guard() - 10;
    const std::string digits = "0123456789";
    std::copy(digits.begin(), digits.end(), tail);
    for (auto read : {kelp::posix::read_memory, kelp::posix::read_memory_through_pipe})
    {
        char copy[16] = {};
        EXPECT_TRUE(read(tail, copy, 10));
        EXPECT_STREQ(copy, "0123456789");
        EXPECT_FALSE(read(tail, copy, 11));
        EXPECT_FALSE(read(pages.guard(), copy, 1));
        EXPECT_FALSE(read(nullptr, copy, 1));
    }
}

} // namespace
