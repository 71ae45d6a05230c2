// The yarnel Python module: the library's reader, info walk, scanner,
// salvage and recovery as Python objects, Yarnel's split and Yarnel-scan's
// carve. Each part's file adds its classes and functions; a class is added
// before the functions that take or give it.
//
// Nothing in the module may end the interpreter: only the library's reader,
// input, info walk, scanner, salvage, recovery and stream files are called,
// which return faults as values, never the checked stream calls of
// <yarnel/util.h>. The work runs without the GIL; Python objects are made,
// and exceptions raised, once it is held again.
#include "module.h"

PYBIND11_MODULE(yarnel, m)
{
    m.doc() = "Yarnel containers: check, walk, scan for, split and salvage them.\n\n"
              "A broken container is a value (a ContainerFault) where Yarnel's programs report one; a file\n"
              "that cannot be opened or read raises OSError with its errno; a bad argument raises\n"
              "ValueError or TypeError. The GIL is released while files are read and written.";

    using namespace yarnel::python;
    init_errors(m);
    init_info(m);
    init_frames(m);
    init_scan(m);
    init_carve(m);
    init_split(m);
    init_salvage(m);
    init_recover(m);
}
