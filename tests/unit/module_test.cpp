/*
 * GetModuleHandleW and GetProcAddress: the program itself, and shared objects already loaded
 * under the name rule name.dll -> libname.so.
 */
#include "core/core.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{

TEST(modules, the_program_is_its_own_elf_image)
{
    HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self, kelp::posix::program_module());
    // A module handle doubles as the address of the mapped image, so its first bytes are the ELF
    // magic. The literal is split because E is a hex digit and would otherwise be read as part of
    // the \x7f escape.
    EXPECT_EQ(memcmp(self,
                     "\x7f"
                     "ELF",
                     4),
              0);
}

TEST(modules, the_program_looks_through_the_global_scope)
{
    HMODULE self = GetModuleHandleW(nullptr);
    // malloc comes from the C library, so finding it shows that the program's handle reaches
    // beyond the program's own symbols, unlike the handle of a loaded object.
    EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(self, "malloc")),
              reinterpret_cast<void *>(&malloc));
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(self, "kelp_no_such_export"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
}

/* The probe object is loaded once, here, and stays. */
void *probe_handle()
{
    // The static initialiser calls dlopen on the first call only, so the tests can run in any
    // order. RTLD_LOCAL keeps the probe's symbols out of the global scope.
    static void *handle = dlopen(KELP_MODULE_PROBE, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

TEST(modules, shared_objects_are_found_by_the_name_rule)
{
    ASSERT_NE(probe_handle(), nullptr) << dlerror();
    // Case, a leading directory, the .dll suffix and a trailing dot make no difference: each
    // spelling comes down to libkelp_probe.so.
    for (const char16_t *name :
         {u"kelp_probe.dll", u"KELP_PROBE.DLL", u"Kelp_Probe.Dll", u"kelp_probe", u"kelp_probe.",
          u"C:\\windows\\system32\\kelp_probe.dll", u"Z:/somewhere/kelp_probe.dll"})
    {
        HMODULE module = GetModuleHandleW(name);
        ASSERT_NE(module, nullptr) << kelp::posix::to_unix(name);
        auto answer = reinterpret_cast<int (*)(void)>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(module, "kelp_probe_answer")));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
    }
}

TEST(modules, other_names_are_not_found)
{
    ASSERT_NE(probe_handle(), nullptr) << dlerror();
    // Near misses while the probe is loaded: by the name rule libkelp_probe.dll would need
    // liblibkelp_probe.so, and an empty name, unlike nullptr, does not mean the program.
    for (const char16_t *name : {u"kelp_probe.drv", u"probe.dll", u"libkelp_probe.dll",
                                 u"kelp_probe.dll.dll", u"", u".dll", u"kelp_no_such_module.dll"})
    {
        SetLastError(0);
        EXPECT_EQ(GetModuleHandleW(name), nullptr) << kelp::posix::to_unix(name);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    }
}

/* A module's exports are its own: what its dependencies define is not found through it. */
TEST(modules, exports_are_the_modules_own)
{
    ASSERT_NE(probe_handle(), nullptr) << dlerror();
    HMODULE module = GetModuleHandleW(u"kelp_probe.dll");
    ASSERT_NE(module, nullptr);
    // The C library defines abs, not the probe. The pointer value 1 is an ordinal in the Win32
    // convention, not a string to read. The last case pairs a real export with a bogus handle, so
    // the error must blame the module.
    struct
    {
        HMODULE module;
        LPCSTR name;
        DWORD error;
    } const cases[] = {
        {module, "abs", ERROR_PROC_NOT_FOUND},
        {module, "kelp_no_such_export", ERROR_PROC_NOT_FOUND},
        {module, reinterpret_cast<LPCSTR>(1), ERROR_PROC_NOT_FOUND},
        {(HMODULE)0x1234, "kelp_probe_answer", ERROR_MOD_NOT_FOUND},
    };
    for (const auto &c : cases)
    {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(c.module, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

} // namespace
