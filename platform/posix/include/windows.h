/*
 * The Win32 subset that Kelp programs use, for the POSIX platform layer.
 *
 * Only what the launcher, the diagnostics and the layer's own tests call is declared here.
 * Types, constants and record layouts are those of the Win32 API on x86-64 (LLP64 in spirit:
 * DWORD and LONG are 32 bits); WCHAR is a UTF-16 code unit (char16_t), never the 32-bit
 * wchar_t of the C library. Functions have C++ linkage; WINAPI is empty.
 */
#ifndef KELP_POSIX_WINDOWS_H
#define KELP_POSIX_WINDOWS_H

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define VOID void
#define CONST const

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
/* Fixed at 32 bits because unsigned long, the Windows definition, is 64 bits wide on 64-bit Unix
   and would stretch every record below that holds a DWORD. */
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int INT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned short USHORT;
typedef char CHAR;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
/* Wide enough for a pointer, so a pointer can pass through it and back. DWORD would drop the upper
   half of an address. */
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef SIZE_T *PSIZE_T;
/* A distinct type in C++: an L"..." literal or a wchar_t pointer does not convert to it, so mixing
   the two is a compile error. */
typedef char16_t WCHAR;
typedef void *LPVOID;
typedef void *PVOID;
typedef const void *LPCVOID;
typedef BYTE *LPBYTE;
typedef BOOL *LPBOOL;
typedef DWORD *LPDWORD;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef WCHAR *LPWSTR;
typedef WCHAR *PWSTR;
typedef const WCHAR *LPCWSTR;
typedef const WCHAR *PCWSTR;
typedef DWORD LCID;
typedef WORD LANGID;

/* The handle types below are all this same void pointer, so the compiler does not notice one kind
   passed for another, and overloads cannot tell them apart. */
typedef void *HANDLE;
typedef HANDLE *PHANDLE;
typedef HANDLE HINSTANCE;
typedef HANDLE HMODULE;
typedef HANDLE HWND;
typedef HANDLE HKEY;
typedef HANDLE HICON;
typedef HANDLE HMONITOR;
typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;
/* A placeholder signature: cast the pointer to the function's real type before calling through it. */
typedef LONG_PTR (*FARPROC)(void);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* String literals: UNICODE builds use the wide form. */
#define TEXT(s) u##s
/* Pasting takes the argument as written, so both forms need a literal: TEXT("a") gives u"a", while
   a macro's name would get the u glued to it unexpanded. */
#define __TEXT(s) u##s

/* Counts the terminating NUL, so a buffer of this size holds 259 characters of text. */
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

/* All 64 bits set, hence the step through LONG_PTR. It is not null: by Win32 convention
   CreateFileW and FindFirstFileW fail with this value, but CreateJobObjectA fails with null, so
   each result needs its own test. */
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

/* The primary language takes the low 10 bits and the sublanguage the 6 above: LANG_ENGLISH with
   SUBLANG_DEFAULT is 1 << 10 | 9 = 0x0409. p is not masked, so it must stay below 0x400. */
#define MAKELANGID(p, s) ((WORD)((((WORD)(s)) << 10) | (WORD)(p)))
#define PRIMARYLANGID(l) ((WORD)(l)&0x3ff)
/* The cast comes before the shift, so an LCID may be passed too: its bits above 16 are dropped
   first. 0x0409 >> 10 gives 1. */
#define SUBLANGID(l) ((WORD)(l) >> 10)
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
/* The same packing as MAKELANGID: neutral language with sublanguage 1 here, and with sublanguage 2
   for the system default (2 << 10 = 0x0800). */
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_INVARIANT 0x007f

/* Carries a 16-bit ordinal in a pointer that must not be dereferenced. The WORD cast keeps the
   value below 0x10000, which IS_INTRESOURCE relies on; a larger id loses its upper bits, 0x12345
   becoming 0x2345. */
#define MAKEINTRESOURCEW(i) ((LPWSTR)(ULONG_PTR)(WORD)(i))
/* Null passes this test as well, as ordinal 0, so code that treats null separately must check for
   it first. */
#define IS_INTRESOURCE(p) ((((ULONG_PTR)(p)) >> 16) == 0)

/* LowPart comes first to match x86-64 byte order, so the halves overlay QuadPart: LowPart 0 with
   HighPart 1 reads as 0x100000000. The sign sits in HighPart. */
typedef union _LARGE_INTEGER
{
    struct
    {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

/* Two 32-bit halves rather than one 64-bit field keep the alignment at 4. An 8-byte field would
   put padding after dwFileAttributes in WIN32_FIND_DATAW and shift the rest. */
typedef struct _FILETIME
{
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _SECURITY_ATTRIBUTES
{
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* ---- Errors ------------------------------------------------------------------------------ */

#define ERROR_SUCCESS 0
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_BAD_ENVIRONMENT 10
#define ERROR_BAD_FORMAT 11
#define ERROR_INVALID_ACCESS 12
#define ERROR_INVALID_DATA 13
/* Separate from ERROR_NOT_ENOUGH_MEMORY (8): a test for one code does not catch the other. */
#define ERROR_OUTOFMEMORY 14
#define ERROR_INVALID_DRIVE 15
#define ERROR_NO_MORE_FILES 18
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_EOF 38
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_DISK_FULL 112
#define ERROR_CALL_NOT_IMPLEMENTED 120
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_BAD_PATHNAME 161
#define ERROR_BUSY 170
#define ERROR_ALREADY_EXISTS 183
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_NO_DATA 232
#define ERROR_DIRECTORY 267
#define ERROR_NOT_OWNER 288
#define ERROR_PARTIAL_COPY 299
#define ERROR_INVALID_ADDRESS 487
#define ERROR_ARITHMETIC_OVERFLOW 534
#define ERROR_CANT_RESOLVE_FILENAME 1921
#define ERROR_NO_UNICODE_TRANSLATION 1113
#define ERROR_NO_ASSOCIATION 1155
#define ERROR_DDE_FAIL 1156
#define ERROR_DLL_NOT_FOUND 1157
#define ERROR_CANCELLED 1223
#define ERROR_PRIVILEGE_NOT_HELD 1314
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815
#define ERROR_MR_MID_NOT_FOUND 317
#define ERROR_TIMEOUT 1460
#define ERROR_NOT_FOUND 1168

DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD error);

/* ---- Process, modules, time -------------------------------------------------------------- */

[[noreturn]] void WINAPI ExitProcess(UINT exit_code);
DWORD WINAPI GetCurrentThreadId(void);
DWORD WINAPI GetCurrentProcessId(void);
/* Milliseconds in 32 bits wrap after about 49.7 days. Unsigned subtraction still gives the right
   interval across the wrap: 0x10 - 0xFFFFFFF0 = 0x20, or 32 ms. */
DWORD WINAPI GetTickCount(void);

HMODULE WINAPI GetModuleHandleW(LPCWSTR module_name);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name);

/* ---- Memory ------------------------------------------------------------------------------ */

#define HEAP_ZERO_MEMORY 0x00000008

HANDLE WINAPI GetProcessHeap(void);
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
/* By Win32 rules a failed call returns null and leaves the old block allocated, so keep the old
   pointer until the result is checked. */
LPVOID WINAPI HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes);
BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID mem);
/* Success is the null result, the reverse of HeapFree's TRUE. */
HLOCAL WINAPI LocalFree(HLOCAL mem);
/* TRUE when the string cannot be read for max characters (or up to its NUL); never faults. */
BOOL WINAPI IsBadStringPtrW(LPCWSTR str, UINT_PTR max);

/* ---- Environment ------------------------------------------------------------------------- */

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
/* Size comes before buffer here, the opposite of GetEnvironmentVariableW. In Win32 both return the
   length without the NUL when the text fits, and the size needed with it when it does not: for 4
   characters, a buffer of 5 yields 4 and a buffer of 4 yields 5. */
DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer);

/* ---- Console and text -------------------------------------------------------------------- */

#define STD_INPUT_HANDLE ((DWORD)-10)
/* Selectors for GetStdHandle, not handles: -11 becomes 0xFFFFFFF5 as a DWORD. */
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF7 65000
#define CP_UTF8 65001

#define NORM_IGNORECASE 0x00000001
/* CompareStringW's results start at 1 because 0 reports failure. Subtracting CSTR_EQUAL gives the
   sign that strcmp would: 1 - 2 = -1 for less. */
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

typedef BOOL(WINAPI *PHANDLER_ROUTINE)(DWORD ctrl_type);
#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1

HANDLE WINAPI GetStdHandle(DWORD which);
BOOL WINAPI WriteConsoleW(HANDLE console, const void *buffer, DWORD chars, LPDWORD written,
                          LPVOID reserved);
/* Only synchronous writes: nothing reads the record, so it stays incomplete. */
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;
/* Counts bytes, where WriteConsoleW counts UTF-16 units: the text "ab" is 4 here and 2 there. */
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written,
                      LPOVERLAPPED overlapped);
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
UINT WINAPI GetOEMCP(void);
UINT WINAPI GetACP(void);
/* A wide_len of -1 means up to and including the NUL, which the result then counts: u"abc" to
   UTF-8 gives 4 with -1 and 3 with 3. A multi_len of 0 asks for the size needed and writes
   nothing. */
int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_len, LPSTR multi,
                               int multi_len, LPCSTR default_char, LPBOOL used_default);
int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi, int multi_len,
                               LPWSTR wide, int wide_len);
int WINAPI CompareStringW(LCID locale, DWORD flags, LPCWSTR s1, int len1, LPCWSTR s2, int len2);

/* ---- Messages and resources -------------------------------------------------------------- */

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
/* Needed when the message text is not the caller's own: without it, a sequence such as %1 makes
   the call read an argument that may not have been passed. */
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
/* The low byte is a number, not a set of flags, which is why the flags above start at 0x100. */
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

/* With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really the address of a pointer, cast to LPWSTR.
   The call stores a new block there, which the caller releases with LocalFree. */
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                            LPWSTR buffer, DWORD size, va_list *arguments);
/* String resources are stored in blocks of 16: block (id >> 4) + 1, entry id & 15. Id 35 is entry
   3 of block 3. */
int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int buffer_max);

/* ---- Files and paths --------------------------------------------------------------------- */

#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
/* Compare with INVALID_FILE_ATTRIBUTES before testing this bit: the failure value has all bits
   set, so a missing file would pass for a directory. */
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
/* These five are alternatives, not flags: CREATE_NEW | CREATE_ALWAYS would be 3, which is
   OPEN_EXISTING. */
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
/* Win32 requires this flag to open a directory with CreateFileW. */
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000

#define FILE_NAME_NORMALIZED 0x0
#define FILE_NAME_OPENED 0x8
/* Zero, like FILE_NAME_NORMALIZED: both are what a call gets when no other choice is given, and
   neither can be detected with a bit test. */
#define VOLUME_NAME_DOS 0x0
#define VOLUME_NAME_GUID 0x1
#define VOLUME_NAME_NT 0x2
#define VOLUME_NAME_NONE 0x4

typedef struct _WIN32_FIND_DATAW
{
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    /* The upper half of the size comes first: the full value is (ULONGLONG)nFileSizeHigh << 32 |
       nFileSizeLow, and the cast must precede the shift. */
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR *file_part);
DWORD WINAPI GetFileAttributesW(LPCWSTR name);
/* The search handle is closed with FindClose, not CloseHandle. */
HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL WINAPI FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL WINAPI FindClose(HANDLE find);
HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                          DWORD creation, DWORD flags, HANDLE template_file);
DWORD WINAPI GetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD size, DWORD flags);
BOOL WINAPI CloseHandle(HANDLE handle);

/* ---- Processes and jobs ------------------------------------------------------------------ */

#define DEBUG_PROCESS 0x00000001
#define DEBUG_ONLY_THIS_PROCESS 0x00000002
#define CREATE_SUSPENDED 0x00000004
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define IDLE_PRIORITY_CLASS 0x00000040
#define HIGH_PRIORITY_CLASS 0x00000080
#define REALTIME_PRIORITY_CLASS 0x00000100
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define CREATE_SEPARATE_WOW_VDM 0x00000800
#define CREATE_SHARED_WOW_VDM 0x00001000
/* Priority classes are single bits whose values do not follow priority: this one is numerically
   above HIGH_PRIORITY_CLASS, so compare them for equality, not order. */
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000
/* Tells CreateProcessW that startup_info points to a STARTUPINFOEXW. StartupInfo.cb must then hold
   the larger size, 112 instead of 104. */
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000
#define CREATE_NO_WINDOW 0x08000000

#define STARTF_USESHOWWINDOW 0x00000001
/* The three hStd fields count when this bit is set in dwFlags, so fill in all three. */
#define STARTF_USESTDHANDLES 0x00000100

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
/* Shares its value with SW_SHOWNORMAL, as SW_MAXIMIZE does with SW_SHOWMAXIMIZED: a switch that
   lists both names of a pair does not compile. */
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

#define IMAGE_FILE_MACHINE_UNKNOWN 0
#define IMAGE_FILE_MACHINE_I386 0x014c
#define IMAGE_FILE_MACHINE_ARMNT 0x01c4
#define IMAGE_FILE_MACHINE_AMD64 0x8664
#define IMAGE_FILE_MACHINE_ARM64 0xaa64

#define PROC_THREAD_ATTRIBUTE_MACHINE_TYPE 0x00020019

#define SCS_32BIT_BINARY 0
#define SCS_DOS_BINARY 1
#define SCS_WOW_BINARY 2
#define SCS_PIF_BINARY 3
#define SCS_POSIX_BINARY 4
#define SCS_OS216_BINARY 5
#define SCS_64BIT_BINARY 6

/* Reported as the exit code of a process that still runs, but a process may also exit with 259.
   Wait on the handle to tell the two apart. */
#define STILL_ACTIVE 259
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define JOB_OBJECT_LIMIT_BREAKAWAY_OK 0x00000800
#define JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK 0x00001000
/* Closing the last handle to the job ends its processes, so the job handle must stay open as long
   as they should run. */
#define JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE 0x00002000

/* The class tells SetInformationJobObject which record info points to, and info_length must match
   it: 144 bytes for the extended one. */
typedef enum _JOBOBJECTINFOCLASS
{
    JobObjectBasicLimitInformation = 2,
    JobObjectExtendedLimitInformation = 9,
} JOBOBJECTINFOCLASS;

typedef struct _STARTUPINFOW
{
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

/* Opaque; the layer keeps its attributes inside the caller's block. */
typedef struct _PROC_THREAD_ATTRIBUTE_LIST *PPROC_THREAD_ATTRIBUTE_LIST,
    *LPPROC_THREAD_ATTRIBUTE_LIST;

typedef struct _STARTUPINFOEXW
{
    STARTUPINFOW StartupInfo;
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
} STARTUPINFOEXW, *LPSTARTUPINFOEXW;

typedef struct _PROCESS_INFORMATION
{
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef struct _IO_COUNTERS
{
    ULONGLONG ReadOperationCount;
    ULONGLONG WriteOperationCount;
    ULONGLONG OtherOperationCount;
    ULONGLONG ReadTransferCount;
    ULONGLONG WriteTransferCount;
    ULONGLONG OtherTransferCount;
} IO_COUNTERS;

typedef struct _JOBOBJECT_BASIC_LIMIT_INFORMATION
{
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    ULONG_PTR Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
} JOBOBJECT_BASIC_LIMIT_INFORMATION;

typedef struct _JOBOBJECT_EXTENDED_LIMIT_INFORMATION
{
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
} JOBOBJECT_EXTENDED_LIMIT_INFORMATION;

BOOL WINAPI GetBinaryTypeW(LPCWSTR application, LPDWORD binary_type);
/* Called twice by convention: first with a null list, which fails but stores the bytes needed in
   size, then with a block of that size. */
BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count,
                                              DWORD flags, PSIZE_T size);
/* Win32 expects the memory behind value to stay valid until the list is deleted. */
BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                                      DWORD_PTR attribute, PVOID value, SIZE_T size,
                                      PVOID previous_value, PSIZE_T return_size);
void WINAPI DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list);
/* command_line is not const because Win32 allows the call to write to it: pass a writable buffer,
   not a literal. */
BOOL WINAPI CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                           LPSECURITY_ATTRIBUTES process_attributes,
                           LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                           DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                           LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information);
/* Starts a process created with CREATE_SUSPENDED. Assigning it to a job before this call ensures
   that it cannot start children outside the job first. */
DWORD WINAPI ResumeThread(HANDLE thread);
HANDLE WINAPI CreateJobObjectA(LPSECURITY_ATTRIBUTES attributes, LPCSTR name);
BOOL WINAPI SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class, LPVOID info,
                                    DWORD info_length);
BOOL WINAPI AssignProcessToJobObject(HANDLE job, HANDLE process);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code);

/* ---- Shell execution --------------------------------------------------------------------- */

#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_CLASSNAME 0x00000001
/* Contains the SEE_MASK_CLASSNAME bit, so (fMask & 3) must be compared with 3; a plain bit test
   also matches a class name. SEE_MASK_INVOKEIDLIST contains SEE_MASK_IDLIST in the same way. */
#define SEE_MASK_CLASSKEY 0x00000003
#define SEE_MASK_IDLIST 0x00000004
#define SEE_MASK_INVOKEIDLIST 0x0000000c
/* Asks for hProcess to be filled in; the caller then owns that handle and closes it. It can be
   null even on success, when no new process was started. */
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_CONNECTNETDRV 0x00000080
#define SEE_MASK_NOASYNC 0x00000100
/* The same bit as SEE_MASK_NOASYNC under another name. */
#define SEE_MASK_FLAG_DDEWAIT 0x00000100
#define SEE_MASK_DOENVSUBST 0x00000200
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define SEE_MASK_UNICODE 0x00004000
#define SEE_MASK_NO_CONSOLE 0x00008000

typedef struct _SHELLEXECUTEINFOW
{
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void *lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union
    {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

BOOL WINAPI ShellExecuteExW(LPSHELLEXECUTEINFOW info);

/* The sizes include x86-64 padding, here 4 bytes after nShow and 4 after dwHotKey. Callers store
   these sizes in cbSize or cb, so a changed field type stops the build. */
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW layout");
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW layout");
static_assert(sizeof(STARTUPINFOEXW) == 112, "STARTUPINFOEXW layout");
/* 64 bytes of basic limits, 48 of counters and four 8-byte sizes make 144. */
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144,
              "JOBOBJECT_EXTENDED_LIMIT_INFORMATION layout");
static_assert(sizeof(WCHAR) == 2, "WCHAR is a UTF-16 code unit");

/* ---- The C runtime's wide-string functions, on UTF-16 ------------------------------------ */

#include "kelp_wcs.h"

#endif
