/*
 * Builds an error's text, adding the system's reason for nonzero codes.
 */
#include <yarnel/error.h>

#include <cstring>

namespace yarnel {

std::string error::message() const
{
    if (code == 0)
        return what;
    return what + ": " + std::strerror(code);
}

} // namespace yarnel
