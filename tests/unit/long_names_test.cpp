/*
 * The file and environment services that the program search calls take names longer than
 * MAX_PATH and a PATH of any length whole, up to what the Unix kernel can name (PATH_MAX bytes
 * for a path, NAME_MAX for one component).
 */
#include "files/files.h"
#include "run.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <limits.h>

using kelp::posix::from_unix;
using kelp::posix::to_unix;
using kelp::posix::unix_to_dos_path;
using kelp::test::temp_dir;

namespace
{

/* A directory below root whose path is at least `length` bytes, in components of at most
 * 200 bytes; its relative part. */
std::string deep_directory(const temp_dir &root, size_t length)
{
    std::string relative;
    while (root.path().size() + 1 + relative.size() < length)
    {
        size_t left = length - root.path().size() - 1 - relative.size();
        relative += (relative.empty() ? "" : "/") + std::string(std::min<size_t>(left, 200), 'D');
    }
    root.mkdir(relative);
    return relative;
}

std::u16string full_path(const std::u16string &name)
{
    DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (!size)
        return u"<error " + from_unix(std::to_string(GetLastError())) + u">";
    std::u16string out(size, u'\0');
    EXPECT_EQ(GetFullPathNameW(name.c_str(), size, out.data(), nullptr), size - 1);
    out.resize(size - 1);
    return out;
}

} // namespace

/* Names of 300 and 3,700 characters, a last component of NAME_MAX, each spelled in another case:
 * every service finds the file and gives its name whole. */
TEST(LongNames, FileServicesTakeNamesPastMaxPath)
{
    for (size_t length : {300u, 3700u})
    {
        temp_dir root;
        std::string dir = root.path() + "/" + deep_directory(root, length);
        std::string stem(NAME_MAX - 4, 'p');
        std::string file = root.file(dir.substr(root.path().size() + 1) + "/" + stem + ".BAT",
                                     kelp::test::read_file(kelp::test::helper("report")), 0755);
        ASSERT_LT(file.size(), (size_t)PATH_MAX);
        std::u16string dos_dir = unix_to_dos_path(dir), upper = dos_dir;
        for (char16_t &c : upper)
            if (c == 'D')
                c = 'd';
        std::u16string asked = upper + u"\\" + from_unix(std::string(stem.size(), 'P')) + u".bat";
        SCOPED_TRACE(length);

        EXPECT_EQ(full_path(asked), asked);
        EXPECT_EQ(full_path(upper + u"\\x\\..\\.\\" + u"y"), upper + u"\\y");
        EXPECT_NE(GetFileAttributesW(asked.c_str()), INVALID_FILE_ATTRIBUTES) << GetLastError();
        EXPECT_NE(GetFileAttributesW((upper + u"\\").c_str()), INVALID_FILE_ATTRIBUTES);

        WIN32_FIND_DATAW data;
        std::u16string pattern = upper + u"\\" + from_unix(std::string(stem.size(), 'P')) + u".*";
        HANDLE h = FindFirstFileW(pattern.c_str(), &data);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(to_unix(data.cFileName), stem + ".BAT");
        FindClose(h);

        DWORD type = 0;
        EXPECT_TRUE(GetBinaryTypeW(asked.c_str(), &type)) << GetLastError();

        h = CreateFileW(asked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD size = GetFinalPathNameByHandleW(h, nullptr, 0, 0);
        std::u16string final_name(size, u'\0');
        EXPECT_EQ(GetFinalPathNameByHandleW(h, final_name.data(), size, 0), size - 1);
        final_name.resize(size - 1);
        EXPECT_EQ(to_unix(final_name), to_unix(u"\\\\?\\" + unix_to_dos_path(file)));
        CloseHandle(h);
    }
}

/* A PATH of 40,000 characters in its Windows view reads whole, by the size conventions. */
TEST(LongNames, EnvironmentTakesAPathPastTheListArrays)
{
    std::string unix_path;
    std::u16string windows_path;
    for (int i = 0; i < 500; i++)
    {
        std::string entry = "/" + std::string(76, 'e') + std::to_string(i % 10);
        unix_path += (i ? ":" : "") + entry;
        windows_path += (i ? u";" : u"") + unix_to_dos_path(entry);
    }
    scoped_env env;
    env.set("PATH", unix_path.c_str());
    DWORD size = GetEnvironmentVariableW(u"PATH", nullptr, 0);
    ASSERT_EQ(size, windows_path.size() + 1);
    std::u16string value(size, u'\0');
    EXPECT_EQ(GetEnvironmentVariableW(u"PATH", value.data(), size), size - 1);
    value.resize(size - 1);
    EXPECT_EQ(value, windows_path);
}
