/* Placeholder until the launcher lands. */
#include <windows.h>

extern "C" int wmain(int argc, WCHAR *argv[])
{
    (void)argc;
    (void)argv;
    return 0;
}
