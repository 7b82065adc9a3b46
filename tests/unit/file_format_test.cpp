/* The one answer to "is this a program?": read_file_format over files of every kind. */
#include "processes/processes.h"
#include "run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using kelp::posix::file_format;
using kelp::posix::read_file_format;
using kelp::test::helper;
using kelp::test::temp_dir;

namespace
{

/* An ELF header of 20 bytes: class, byte order and e_machine as given. */
std::string elf(unsigned char elf_class, unsigned char order, unsigned machine)
{
    // The octal escape ends after three digits; a hex escape would take in the E that follows as
    // another digit.
    std::string h = "\177ELF";
    h += (char)elf_class;
    h += (char)order;
    // Zeros fill the header up to offset 18, where e_machine begins.
    h.resize(18, '\0');
    // Only order 2 puts the high byte first; the invalid order 3 is written like order 1. Machine
    // 40 in order 2 ends the header with the bytes 0 and 40, machine 183 in order 1 with 183 and
    // 0.
    h += order == 2 ? (char)(machine >> 8) : (char)machine;
    h += order == 2 ? (char)machine : (char)(machine >> 8);
    return h;
}

} // namespace

TEST(read_file_format, tells_images_and_scripts_from_the_rest)
{
    temp_dir dir;
    const struct
    {
        std::string name, content;
        // The magic bytes alone make a file ELF. A bad class, a bad byte order or a header one
        // byte short still counts as ELF, but its machine is then unknown. For a script the two
        // bytes "#!" are enough, while a lone "#" is not.
        bool elf, script;
        WORD machine;
    } cases[] = {
        {"amd64", elf(2, 1, 62), true, false, IMAGE_FILE_MACHINE_AMD64},
        {"i386", elf(1, 1, 3), true, false, IMAGE_FILE_MACHINE_I386},
        {"arm64", elf(2, 1, 183), true, false, IMAGE_FILE_MACHINE_ARM64},
        {"arm big-endian", elf(1, 2, 40), true, false, IMAGE_FILE_MACHINE_ARMNT},
        {"riscv", elf(2, 1, 243), true, false, IMAGE_FILE_MACHINE_UNKNOWN},
        {"bad class", elf(3, 1, 62), true, false, IMAGE_FILE_MACHINE_UNKNOWN},
        {"bad order", elf(2, 3, 62), true, false, IMAGE_FILE_MACHINE_UNKNOWN},
        {"cut header", elf(2, 1, 62).substr(0, 19), true, false, IMAGE_FILE_MACHINE_UNKNOWN},
        {"script", "#!/bin/sh\necho\n", false, true, IMAGE_FILE_MACHINE_UNKNOWN},
        {"bare hash-bang", "#!", false, true, IMAGE_FILE_MACHINE_UNKNOWN},
        {"document", "plain text\n", false, false, IMAGE_FILE_MACHINE_UNKNOWN},
        {"one byte", "#", false, false, IMAGE_FILE_MACHINE_UNKNOWN},
        {"empty", "", false, false, IMAGE_FILE_MACHINE_UNKNOWN},
    };
    for (const auto &c : cases)
    {
        file_format format;
        format.script = !c.script; /* every field is set anew */
        // The result is 0 for plain documents and empty files too: having no format is an answer
        // in the fields, not an error.
        EXPECT_EQ(read_file_format(AT_FDCWD, dir.file(c.name, c.content).c_str(), format), 0u)
            << c.name;
        EXPECT_EQ(format.elf, c.elf) << c.name;
        EXPECT_EQ(format.script, c.script) << c.name;
        EXPECT_EQ(format.machine, c.machine) << c.name;
    }

    // A real program follows the handmade headers. It is checked through host_runs rather than
    // against a fixed machine, so the test does not depend on the host's architecture.
    file_format real;
    ASSERT_EQ(read_file_format(AT_FDCWD, helper("report").c_str(), real), 0u);
    EXPECT_TRUE(real.elf && kelp::posix::host_runs(real.machine));
}

TEST(read_file_format, other_files_have_no_format_and_a_missing_one_its_error)
{
    temp_dir dir;
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    dir.file("sub/inner", "#!/bin/sh\n");
    // An O_PATH descriptor cannot be read, but it can serve as the base of a relative lookup,
    // which is what the call with "inner" needs.
    int sub = open((dir.path() + "/sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(sub, 0);

    file_format format;
    /* A FIFO without a writer must not hold the question up. */
    EXPECT_EQ(read_file_format(AT_FDCWD, fifo.c_str(), format), 0u);
    EXPECT_FALSE(format.elf || format.script);
    EXPECT_EQ(read_file_format(AT_FDCWD, dir.path().c_str(), format), 0u);
    EXPECT_FALSE(format.elf || format.script);
    /* Relative names are taken in the directory given. */
    EXPECT_EQ(read_file_format(sub, "inner", format), 0u);
    EXPECT_TRUE(format.script);
    // A missing directory on the way gives the same error as a missing file here, whereas
    // GetFileAttributesW answers ERROR_PATH_NOT_FOUND for a name like "missing\x".
    EXPECT_EQ(read_file_format(AT_FDCWD, (dir.path() + "/missing").c_str(), format),
              (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(read_file_format(AT_FDCWD, (dir.path() + "/missing/x").c_str(), format),
              (DWORD)ERROR_FILE_NOT_FOUND);
    close(sub);
}
