/*
 * Every file of the fuzz corpus (fuzz/corpus/<harness>/) through its harness, without
 * libFuzzer: the harness sources are compiled into these tests with KELP_FUZZ_REPLAY, where
 * each registers itself here and a failed check throws. A finding of the fuzzers becomes a
 * file of the corpus, and so a case that the default build checks from then on.
 */
#include "fuzz_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

/* dlls/kelpcrt0/debug.cpp: the kelpdebug harness replaces the settings of this process. */
void kelp_dbg_load_settings(const char *value);

namespace
{

std::map<std::string, kelp::fuzz::entry_point> &targets()
{
    static std::map<std::string, kelp::fuzz::entry_point> all;
    return all;
}

struct check_failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

} // namespace

bool kelp::fuzz::register_target(const char *name, entry_point fn)
{
    targets()[name] = fn;
    return true;
}

void kelp::fuzz::check_failed(const char *expr, const char *file, int line)
{
    throw check_failure(std::string(file) + ":" + std::to_string(line) + ": " + expr);
}

namespace
{

namespace fs = std::filesystem;

class FuzzReplay : public testing::TestWithParam<std::string>
{
  protected:
    /* The settings as the process read them, after the kelpdebug harness. */
    void TearDown() override { kelp_dbg_load_settings(getenv("KELPDEBUG")); }
};

TEST_P(FuzzReplay, CorpusPasses)
{
    const std::string &name = GetParam();
    auto target = targets().find(name);
    ASSERT_NE(target, targets().end()) << "no harness " << name << "_fuzz.cpp";
    fs::path dir = fs::path(KELP_FUZZ_CORPUS) / name;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;

    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    EXPECT_FALSE(files.empty()) << dir;
    for (const fs::path &file : files)
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        /* An exact-size copy, as libFuzzer hands it, so the sanitizer build sees overreads. */
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size() + !bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        try
        {
            target->second(data.get(), bytes.size());
        }
        catch (const check_failure &failure)
        {
            ADD_FAILURE() << file.filename().string() << ": " << failure.what();
        }
    }
}

/* Each harness has its corpus, and each corpus its harness. */
TEST(FuzzCorpus, EveryHarnessHasOne)
{
    std::vector<std::string> corpora;
    for (const auto &entry : fs::directory_iterator(KELP_FUZZ_CORPUS))
        if (entry.is_directory())
            corpora.push_back(entry.path().filename().string());
    std::sort(corpora.begin(), corpora.end());
    std::vector<std::string> harnesses;
    for (const auto &target : targets())
        harnesses.push_back(target.first);
    EXPECT_EQ(corpora, harnesses);
}

std::vector<std::string> harness_names()
{
    std::vector<std::string> names;
    for (const auto &target : targets())
        names.push_back(target.first);
    return names;
}

INSTANTIATE_TEST_SUITE_P(harness, FuzzReplay, testing::ValuesIn(harness_names()),
                         [](const auto &info) { return info.param; });

} // namespace
