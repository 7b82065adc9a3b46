/* Shell execution lives with the rest of the subset. */
#include <windows.h>
