/*
 * A stand-in host runtime for the diagnostics tests: built as libntdll.so, it exports one of
 * the four diagnostic services, the record text, which marks every text it writes with
 * "[host] " so that a test sees which version served.
 */
#include <string.h>
#include <sys/uio.h>

extern "C" __attribute__((visibility("default"))) int __kelp_dbg_output(const char *str)
{
    static const char prefix[] = "[host] ";
    /* One write, so that texts of racing threads do not mix. */
    struct iovec parts[] = {{const_cast<char *>(prefix), sizeof(prefix) - 1},
                            {const_cast<char *>(str), strlen(str)}};
    return writev(2, parts, 2) < 0 ? 0 : (int)parts[1].iov_len;
}
