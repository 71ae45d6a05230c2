// The library's errors as the programs print them.
#include "cli/errors.h"
#include "cli/reports.h"

#include <cstring>
#include <string>

namespace cli {

void report_error(yarnel::location where, const yarnel::error &e)
{
    if (e.code != 0)
        report_call(where, e.what, e.code);
    else
        report_check(where, e.what);
}

std::string scan_fault_text(const yarnel::fault &x)
{
    if (x.cause == yarnel::fault_kind::unreadable)
        return std::string("fread: ") + std::strerror(x.code);
    return x.message();
}

} // namespace cli
