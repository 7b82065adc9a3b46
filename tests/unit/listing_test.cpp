/*
 * Lookups in a directory listing by folded name: names of ASCII bytes are compared as bytes,
 * other names through their folded form, and both must agree with fold_case; the lookup of an
 * exact spelling finds only that one.
 */
#include "text/text.h"
#include "files/listings/listings.h"
#include "run.h"

#include <gtest/gtest.h>

#include <vector>

using kelp::posix::fold_case;
using kelp::posix::from_unix;
using kelp::posix::list_directory;

namespace
{

TEST(Listing, FoldedLookupsAgreeWithFoldCase)
{
    kelp::test::temp_dir dir;
    const char *const names[] = {
        "Makefile",        "make",        "makefile.am", "TRUE.EXE",
        "caf\xc3\x89.txt", "\u212aelvin", /* KELVIN SIGN folds to an ASCII k */
        "bad\xff",         "a.b.c",
    };
    for (const char *name : names)
        dir.file(name);
    std::shared_ptr<const kelp::posix::directory_listing> listing;
    ASSERT_EQ(list_directory(dir.path(), listing), 0u);

    const struct
    {
        const char *asked;  /* folded before the lookup */
        const char *whole;  /* the name found whole, or null */
        bool prefix_of_any; /* some name's folded form begins with it */
    } cases[] = {
        {"MAKEFILE", "Makefile", true},
        {"make", "make", true},
        {"mak", nullptr, true},
        {"makefile.", nullptr, true},
        {"makefile.amx", nullptr, false},
        {"true.exe", "TRUE.EXE", true},
        {"true", nullptr, true},
        {"caf\xc3\xa9.TXT", "caf\xc3\x89.txt", true},
        {"caf\xc3\xa9", nullptr, true},
        {"kelvin",
         "\xe2\x84\xaa"
         "elvin",
         true},
        {"kel", nullptr, true},
        {"BAD\xff", "bad\xff", true},
        {"bad", nullptr, true},
        {"a.b.c", "a.b.c", true},
        {"", nullptr, true},
        {"zzz", nullptr, false},
    };
    for (const auto &c : cases)
    {
        std::u16string folded = fold_case(from_unix(c.asked));
        size_t at = listing->find_folded(folded);
        if (c.whole)
        {
            ASSERT_NE(at, std::string::npos) << c.asked;
            EXPECT_EQ(listing->name(at), c.whole) << c.asked;
        }
        else
            EXPECT_EQ(at, std::string::npos) << c.asked;

        bool any = false;
        std::vector<size_t> beginning;
        for (size_t i = 0; i < listing->size(); i++)
        {
            bool starts = listing->folded_starts_with(i, folded);
            EXPECT_EQ(starts, fold_case(from_unix(listing->name(i))).rfind(folded, 0) == 0)
                << c.asked << " / " << listing->name(i);
            any = any || starts;
            if (fold_case(from_unix(listing->name(i))).rfind(folded, 0) == 0)
                beginning.push_back(i);
        }
        EXPECT_EQ(any, c.prefix_of_any) << c.asked;
        /* The walk of a wildcard search meets the same names, in the listing's order. */
        std::vector<size_t> walked;
        for (size_t i = 0; (i = listing->next_starting_with(i, folded)) < listing->size(); i++)
            walked.push_back(i);
        EXPECT_EQ(walked, beginning) << c.asked;
        /* Only the exact spelling of a name is had: the name found whole, and nothing else
         * asked here but the names that are listed as asked. */
        bool listed = false;
        for (const char *name : names)
            listed = listed || std::string(name) == c.asked;
        EXPECT_EQ(listing->has(c.asked), listed) << c.asked;
        if (c.whole)
        {
            EXPECT_TRUE(listing->has(c.whole)) << c.whole;
        }
    }
}

} // namespace
