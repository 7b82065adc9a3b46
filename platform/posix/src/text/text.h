/*
 * Text: code pages and their conversions (codepage.cpp), string comparison and the case rules
 * that the file names share (strings.cpp), the system's message texts (message.cpp, over the
 * string tables of system_messages.rc), and the string resources of the program's catalogue
 * with the thread's UI language (resource.cpp).
 * The lossless UTF-16 <-> Unix byte conversion every area uses is in the core.
 */
#ifndef KELP_POSIX_TEXT_TEXT_H
#define KELP_POSIX_TEXT_TEXT_H

#include "core/core.h"

#include <string>
#include <locale.h>

namespace kelp::posix
{

/* ---- Resources (resource.cpp) -------------------------------------------------------------- */

/*
 * String `id` of the string tables in a standard .res image for exactly the language `lang`.
 * FALSE when the table or the string is not there.
 */
bool find_resource_string(const void *res, size_t size, LANGID lang, UINT id, std::u16string &out);
/* The same from the nearest table of lang's own language: exact, primary, another country. */
bool find_resource_string_of_language(const void *res, size_t size, LANGID lang, UINT id,
                                      std::u16string &out);
/* As LoadStringW chooses for a UI language lang: its own language's tables, then English. */
bool find_resource_string_for_language(const void *res, size_t size, LANGID lang, UINT id,
                                       std::u16string &out);
/* TRUE when some table of the image has string `id`: tells a missing language from a missing
 * string. */
bool resource_string_exists(const void *res, size_t size, UINT id);
/* The thread's UI language from LC_ALL, LC_MESSAGES, LANG; English for C and POSIX. */
LANGID ui_language();

/* ---- Strings (strings.cpp) ----------------------------------------------------------------- */

/*
 * Compares two counted UTF-16 strings as CompareStringW with NORM_IGNORECASE does, over all
 * of Unicode: negative, 0 or positive.
 */
int compare_ignoring_case(const WCHAR *a, size_t a_len, const WCHAR *b, size_t b_len);

/*
 * The C library's C.UTF-8 locale (a copy of the global one where it is missing). The program
 * never loads the user's locale: case tables and character classes come from here, so that
 * they cover all of Unicode and never depend on which locales the machine has installed.
 * std::bad_alloc while there is no memory to load it.
 */
locale_t utf8_locale();

/* Lower case over code points (towlower), the form in which file names are compared. */
std::u16string fold_case(const std::u16string &name);

} // namespace kelp::posix

#endif
