/*
 * Opening a document or URL with its associated application.
 */
#include "shell.h"

namespace kelp::posix::shell
{

BOOL open_with_association(const request &, const target &, process_object **)
{
    SetLastError(ERROR_NO_ASSOCIATION);
    return FALSE;
}

} // namespace kelp::posix::shell
