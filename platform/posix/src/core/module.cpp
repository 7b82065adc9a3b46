/*
 * Modules: GetModuleHandleW and GetProcAddress over the dynamic linker.
 *
 * Module names map onto shared objects by one rule. Of a module name only its file name
 * counts (the text after the last '\' or '/'); a trailing ".dll" in any case, or a trailing
 * dot, is dropped, ASCII letters are lowered, and the result is wrapped as lib<name>.so. So
 * "ntdll.dll", "NTDLL.DLL" and "ntdll" all name libntdll.so, and "foo.drv" names
 * libfoo.drv.so. The object must already be in the process (linked in, dlopen'ed or put there
 * with LD_PRELOAD); it is found under the name of the file it was loaded from or its DT_SONAME,
 * and is never loaded here: a host runtime is offered by preloading it, not by dropping a file
 * on a search path.
 *
 * GetModuleHandleW(NULL) is the program itself, its handle being the address of its own ELF
 * header as a Windows module handle is its image base. GetProcAddress on the program looks
 * through the global scope, on any other module only at that object's own exports.
 *
 * The diagnostics resolve their services through these two functions, so nothing here may log.
 */
#include "core/core.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

extern "C" const char __ehdr_start[] __attribute__((visibility("hidden")));

namespace
{

/* Handles this file gave out, each holding one reference so that it never dangles. */
std::mutex modules_lock;
std::vector<void *> modules;

bool ends_with_ignoring_case(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; i++)
    {
        char c = s[s.size() - n + i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != suffix[i])
            return false;
    }
    return true;
}

std::string shared_object_name(LPCWSTR module_name)
{
    std::string name = kelp::posix::to_unix(module_name);
    size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    if (ends_with_ignoring_case(name, ".dll"))
        name.resize(name.size() - 4);
    else if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty())
        return name;
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return "lib" + name + ".so";
}

/* The name under which dlopen finds the object of the process that was loaded from a file
 * named `so_name` (its path, to the dynamic linker) or has it as its DT_SONAME; empty when
 * there is none. dlopen with RTLD_NOLOAD alone would walk the library search path on a miss,
 * some fifty failing opens and stats for each lookup, and the host runtime is usually absent,
 * so the miss must be cheap. */
std::string loaded_name(const std::string &so_name)
{
    struct query
    {
        const char *name;
        std::string found;
    } q{so_name.c_str(), {}};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data)
        {
            auto *q = static_cast<query *>(data);
            const char *slash = strrchr(info->dlpi_name, '/');
            if (!strcmp(slash ? slash + 1 : info->dlpi_name, q->name))
            {
                q->found = info->dlpi_name;
                return 1;
            }
            for (int i = 0; i < info->dlpi_phnum; i++)
            {
                if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
                    continue;
                auto *dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr +
                                                                info->dlpi_phdr[i].p_vaddr);
                const char *strtab = nullptr;
                ElfW(Xword) soname = 0;
                bool has_soname = false;
                for (; dyn->d_tag != DT_NULL; dyn++)
                    if (dyn->d_tag == DT_STRTAB)
                        /* The dynamic linker relocates this address in the objects it
                         * loaded, not in the vDSO's read-only table. */
                        strtab = reinterpret_cast<const char *>(
                            dyn->d_un.d_ptr +
                            (dyn->d_un.d_ptr < info->dlpi_addr ? info->dlpi_addr : 0));
                    else if (dyn->d_tag == DT_SONAME)
                    {
                        soname = dyn->d_un.d_val;
                        has_soname = true;
                    }
                if (strtab && has_soname && !strcmp(strtab + soname, q->name))
                {
                    q->found = q->name;
                    return 1;
                }
            }
            return 0;
        },
        &q);
    return q.found;
}

bool is_known_module(void *handle)
{
    std::lock_guard<std::mutex> guard(modules_lock);
    return std::find(modules.begin(), modules.end(), handle) != modules.end();
}

/* dlsym on a handle also searches the object's dependencies; Windows finds only the module's
 * own exports. */
bool defined_in(void *handle, void *symbol)
{
    struct link_map *map = nullptr, *owner = nullptr;
    Dl_info info;
    return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 &&
           dladdr1(symbol, &info, reinterpret_cast<void **>(&owner), RTLD_DL_LINKMAP) &&
           owner == map;
}

} // namespace

namespace kelp::posix
{

HMODULE program_module()
{
    return (HMODULE)__ehdr_start;
}

} // namespace kelp::posix

namespace kelp::posix::unguarded
{

HMODULE GetModuleHandleW(LPCWSTR module_name)
{
    if (!module_name)
        return kelp::posix::program_module();
    std::string so_name = shared_object_name(module_name);
    std::string loaded = so_name.empty() ? so_name : loaded_name(so_name);
    std::lock_guard<std::mutex> guard(modules_lock);
    /* Room in the list before the reference that it will hold is taken. */
    modules.reserve(modules.size() + 1);
    void *handle = loaded.empty() ? nullptr : dlopen(loaded.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (std::find(modules.begin(), modules.end(), handle) != modules.end())
        dlclose(handle); /* the list already holds a reference */
    else
        modules.push_back(handle);
    return handle;
}

} // namespace kelp::posix::unguarded

HMODULE WINAPI GetModuleHandleW(LPCWSTR module_name)
{
    return kelp::posix::guarded<HMODULE>(
        nullptr, [&] { return kelp::posix::unguarded::GetModuleHandleW(module_name); });
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name)
{
    bool program = !module || module == kelp::posix::program_module();
    if (!program && !is_known_module(module))
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    /* Shared objects have no export ordinals. */
    if (IS_INTRESOURCE(proc_name))
    {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void *symbol = dlsym(program ? RTLD_DEFAULT : module, proc_name);
    if (!symbol || (!program && !defined_in(module, symbol)))
    {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}
