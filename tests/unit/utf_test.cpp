/* The lossless UTF-16 <-> Unix byte conversion that every name and argument goes through. */
#include "core/core.h"

#include <gtest/gtest.h>

using kelp::posix::from_unix;
using kelp::posix::to_unix;

TEST(Utf, ValidUtf8RoundTripsThroughUtf16)
{
    const std::string cases[] = {
        "",         "plain", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 emoji",
        "tab\there"};
    for (const auto &s : cases)
        EXPECT_EQ(to_unix(from_unix(s)), s) << s;
    EXPECT_EQ(from_unix("caf\xc3\xa9"), u"caf\u00e9");
    EXPECT_EQ(from_unix("\xf0\x9f\x98\x80"), u"\U0001F600");
}

TEST(Utf, InvalidBytesBecomeLoneSurrogatesAndComeBack)
{
    const std::string cases[] = {"\xff",
                                 "a\x80z",
                                 "\xc3",
                                 "\xed\xa0\x80" /* surrogate */,
                                 "\xc0\xaf" /* overlong */,
                                 "\xf4\x90\x80\x80" /* > U+10FFFF */,
                                 "caf\xe9"};
    for (const auto &s : cases)
        EXPECT_EQ(to_unix(from_unix(s)), s) << s;
    EXPECT_EQ(from_unix("a\xffz"), u"a\xdcffz");
}

TEST(Utf, OtherLoneSurrogatesGetTheirGeneralisedUtf8Form)
{
    EXPECT_EQ(to_unix(u"\xd800"), "\xed\xa0\x80");
    EXPECT_EQ(to_unix(u"x\xdbff"), "x\xed\xaf\xbf");
    EXPECT_EQ(to_unix(u"\xdc7f"), "\xed\xb1\xbf");
    /* Half a pair at the end of a counted string is not joined with what follows it. */
    EXPECT_EQ(to_unix(u"\xd83d\xde00", 1), "\xed\xa0\xbd");
}
