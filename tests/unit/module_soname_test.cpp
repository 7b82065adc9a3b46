/*
 * A loaded shared object is found under the file name it was loaded from and under its
 * DT_SONAME, also where the two differ; the lookup itself never loads anything.
 */
#include "core/core.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{

int answer_of(const char16_t *name)
{
    HMODULE module = GetModuleHandleW(name);
    if (!module)
        return -1;
    auto answer = reinterpret_cast<int (*)(void)>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(module, "kelp_probe_answer")));
    return answer ? answer() : -2;
}

TEST(module_names, file_name_and_soname_both_find_the_object)
{
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(u"kelp_soname.dll"), nullptr) << "found before it was loaded";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);

    ASSERT_NE(dlopen(KELP_SONAME_PROBE, RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
    EXPECT_EQ(answer_of(u"kelp_renamed.dll"), 42);
    EXPECT_EQ(answer_of(u"KELP_SONAME.DLL"), 42);
    EXPECT_EQ(GetModuleHandleW(u"kelp_soname.dll"), GetModuleHandleW(u"kelp_renamed.dll"));
    EXPECT_EQ(GetModuleHandleW(u"kelp_sonam.dll"), nullptr);
}

} // namespace
