/*
 * A shared object for the module tests (libkelp_probe.so): one export of its own, and a
 * dependency on the C library, whose functions are not its exports.
 */
#include <stdlib.h>

extern "C" __attribute__((visibility("default"))) int kelp_probe_answer(void)
{
    return abs(-42);
}
