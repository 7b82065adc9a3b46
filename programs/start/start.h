/*
 * The launcher's routines that benchmarks, fuzz harnesses and unit tests call directly
 * (linking the start_module library); everything else in start.cpp stays private to it.
 */
#ifndef KELP_START_H
#define KELP_START_H

#include <windows.h>

/*
 * Joins the arguments of a null-terminated vector into one command-line string that the
 * Windows C runtime's argument rules split back into the same arguments. A new block, or
 * NULL when no memory could be had.
 */
WCHAR *build_command_line(const WCHAR *const *wargv);

/*
 * Looks for a program or document along the current directory and PATH (or in the directory
 * the name gives), with the suffixes of PATHEXT. TRUE with a new copy of the found path in
 * *full_path; FALSE with *full_path untouched.
 */
BOOL search_path(const WCHAR *firstParam, WCHAR **full_path);

#endif
