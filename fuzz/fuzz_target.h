/*
 * What every fuzz harness shares: the entry point, the property check, and the ways of
 * reading an input.
 *
 * A harness is written once and built twice. Under libFuzzer, KELP_FUZZ_TARGET is the
 * LLVMFuzzerTestOneInput of the harness's own program and a failed check aborts, which is what
 * libFuzzer records as a finding. With KELP_FUZZ_REPLAY (the unit tests), each harness
 * registers itself under its name instead, and a failed check throws, so that the replay of
 * the corpus reports the file and the check and goes on with the next file.
 */
#ifndef KELP_FUZZ_TARGET_H
#define KELP_FUZZ_TARGET_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

namespace kelp::fuzz
{

using entry_point = int (*)(const uint8_t *data, size_t size);

#ifdef KELP_FUZZ_REPLAY
/* Defined by the replay test. */
bool register_target(const char *name, entry_point fn);
[[noreturn]] void check_failed(const char *expr, const char *file, int line);
#else
[[noreturn]] inline void check_failed(const char *expr, const char *file, int line)
{
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, expr);
    abort();
}
#endif

/* The input cut into fields at each NUL byte: the one byte that no argument, environment
 * value or file name can hold, so each field is a string the program could be given. */
inline std::vector<std::string> fields(const uint8_t *data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; i++)
    {
        if (data[i])
            out.back() += (char)data[i];
        else
            out.emplace_back();
    }
    return out;
}

inline std::string_view text(const uint8_t *data, size_t size)
{
    return std::string_view(reinterpret_cast<const char *>(data), size);
}

} // namespace kelp::fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : kelp::fuzz::check_failed(#cond, __FILE__, __LINE__))

namespace kelp::fuzz
{

/* A folder of the harness's own, /tmp/kelp-<name>-XXXXXX, removed with all it holds at the end
 * of the process (a harness keeps its fixture for the process's life). */
struct scratch_folder
{
    std::string path;

    explicit scratch_folder(const char *name)
    {
        std::string templ = std::string("/tmp/kelp-") + name + "-XXXXXX";
        FUZZ_CHECK(mkdtemp(&templ[0]));
        path = templ;
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;
    ~scratch_folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace kelp::fuzz

#ifdef KELP_FUZZ_REPLAY
#define KELP_FUZZ_TARGET(name)                                                                     \
    static int kelp_fuzz_##name(const uint8_t *data, size_t size);                                 \
    [[maybe_unused]] static const bool kelp_fuzz_registered_##name =                               \
        kelp::fuzz::register_target(#name, kelp_fuzz_##name);                                      \
    static int kelp_fuzz_##name(const uint8_t *data, size_t size)
#else
#define KELP_FUZZ_TARGET(name)                                                                     \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
#endif

#endif
