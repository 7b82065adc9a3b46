/* Placeholder until the diagnostics land. */
#include <kelp/debug.h>
