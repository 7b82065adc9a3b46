/*
 * FormatMessageW's insert and escape parser on any message text: whatever the text, the call
 * reads only the text and the arguments it is given and writes only the buffer it is given
 * (ASan watches; both are heap blocks of their exact size), and every road gives the same
 * answer: an allocated block, a caller's buffer large or small, an argument array or a
 * va_list of the same values. Inserts ignored, the arguments do not matter and the text does
 * not grow; without arguments, only a text without inserts succeeds, as it does with them.
 *
 * Input: the message as UTF-16LE code units, up to the first NUL unit (an odd last byte is
 * dropped). Each of the 99 arguments is a null pointer or a string that reads as a wide and as
 * a narrow string alike, so that every insert the parser accepts reads a valid argument: an
 * integer conversion prints the pointer, a character one its low bits.
 */
#include "fuzz_target.h"

#include "core/core.h"

#include <memory>
#include <utility>

namespace
{

constexpr size_t argument_count = 99;

/* Wide strings whose bytes also end as narrow strings: ASCII, empty, longer than any
 * small buffer, beyond the BMP, and a lone surrogate whose bytes are no UTF-8. */
const char16_t long_text[] =
    u"wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww"
    u"wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww";
const char16_t odd_text[] = {0xe9ff, 0xd800, 0};
const char16_t *const argument_texts[] = {u"alpha", u"",    long_text, u"caf\u00e9 \U0001F600",
                                          odd_text, nullptr};

struct result
{
    bool ok;
    DWORD error; /* the last error of a failure */
    std::u16string text;
};

/* The outcome of a call made with the last error cleared: a success may give no text. */
result outcome(DWORD length, const WCHAR *text)
{
    DWORD error = GetLastError();
    if (!length && error)
        return {false, error, {}};
    return {true, 0, std::u16string(text, length)};
}

result into_block(DWORD flags, const char16_t *message, DWORD size, va_list *arguments)
{
    WCHAR *block = nullptr;
    SetLastError(0);
    DWORD length = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, message, 0, 0,
                                  (LPWSTR)&block, size, arguments);
    result r = outcome(length, block);
    FUZZ_CHECK(r.ok == (block != nullptr));
    if (block)
    {
        FUZZ_CHECK(block[length] == 0);
        /* The block holds at least `size` characters. */
        if (size)
            block[size - 1] = 0;
        LocalFree(block);
    }
    return r;
}

result into_buffer(DWORD flags, const char16_t *message, DWORD size, va_list *arguments)
{
    std::unique_ptr<WCHAR[]> buffer(new WCHAR[size]);
    SetLastError(0);
    DWORD length = FormatMessageW(flags, message, 0, 0, buffer.get(), size, arguments);
    result r = outcome(length, buffer.get());
    if (r.ok)
        FUZZ_CHECK(length < size && buffer[length] == 0);
    return r;
}

DWORD format_va(DWORD flags, const char16_t *message, WCHAR *buffer, DWORD size, ...)
{
    va_list arguments;
    va_start(arguments, size);
    DWORD length = FormatMessageW(flags, message, 0, 0, buffer, size, &arguments);
    va_end(arguments);
    return length;
}

template <size_t... I>
result through_va_list(const char16_t *message, DWORD size, const DWORD_PTR *args,
                       std::index_sequence<I...>)
{
    std::unique_ptr<WCHAR[]> buffer(new WCHAR[size]);
    SetLastError(0);
    DWORD length = format_va(FORMAT_MESSAGE_FROM_STRING, message, buffer.get(), size, args[I]...);
    return outcome(length, buffer.get());
}

/* What a buffer of `size` characters gets when the allocated block got `whole`. */
void check_fits(const result &r, const result &whole, DWORD size)
{
    if (whole.ok && whole.text.size() + 1 > size)
    {
        FUZZ_CHECK(!r.ok && r.error == ERROR_INSUFFICIENT_BUFFER);
        return;
    }
    FUZZ_CHECK(r.ok == whole.ok && r.error == whole.error && r.text == whole.text);
}

} // namespace

KELP_FUZZ_TARGET(message_insert)
{
    size_t units = size / 2;
    for (size_t i = 0; i < units; i++)
        if (!(data[2 * i] | data[2 * i + 1]))
            units = i;
    std::unique_ptr<char16_t[]> message(new char16_t[units + 1]);
    for (size_t i = 0; i < units; i++)
        message[i] = (char16_t)(data[2 * i] | data[2 * i + 1] << 8);
    message[units] = 0;
    std::unique_ptr<DWORD_PTR[]> args(new DWORD_PTR[argument_count]);
    for (size_t i = 0; i < argument_count; i++)
        args[i] = (DWORD_PTR)argument_texts[i % std::size(argument_texts)];
    auto *array = (va_list *)args.get();

    const DWORD from_array = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY;
    result whole = into_block(from_array, message.get(), 0, array);
    if (!whole.ok)
        FUZZ_CHECK(whole.error == ERROR_INVALID_PARAMETER);
    result padded = into_block(from_array, message.get(), 0x8000, array);
    FUZZ_CHECK(padded.ok == whole.ok && padded.error == whole.error && padded.text == whole.text);
    for (DWORD buffer_size : {0u, 1u, 8u, 4096u})
        check_fits(into_buffer(from_array, message.get(), buffer_size, array), whole, buffer_size);
    check_fits(through_va_list(message.get(), 4096, args.get(),
                               std::make_index_sequence<argument_count>()),
               whole, 4096);

    /* Without arguments only a text without inserts can succeed, and then as it did. */
    result bare = into_block(FORMAT_MESSAGE_FROM_STRING, message.get(), 0, nullptr);
    if (bare.ok)
        FUZZ_CHECK(whole.ok && bare.text == whole.text);
    else
        FUZZ_CHECK(bare.error == ERROR_INVALID_PARAMETER);

    const DWORD ignoring = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS;
    result as_written = into_block(ignoring, message.get(), 0, nullptr);
    if (as_written.ok)
        FUZZ_CHECK(as_written.text.size() <= units);
    else
        FUZZ_CHECK(as_written.error == ERROR_INVALID_PARAMETER);
    result ignored = into_block(ignoring | FORMAT_MESSAGE_ARGUMENT_ARRAY, message.get(), 0, array);
    FUZZ_CHECK(ignored.ok == as_written.ok && ignored.error == as_written.error &&
               ignored.text == as_written.text);
    check_fits(into_buffer(ignoring, message.get(), 8, nullptr), as_written, 8);
    return 0;
}
