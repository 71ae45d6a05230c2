// The container format and the frame reader, as one header: what programs
// built on the first versions of the library include. New code includes
// <yarnel/format.h> and <yarnel/reader.h>, which this header brings in.
#pragma once

#include <yarnel/format.h>
#include <yarnel/input.h>
#include <yarnel/reader.h>
