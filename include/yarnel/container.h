// The container format and the frame reader, as one header: what programs
// built on the first versions of the library include. New code includes
// <yarnel/format.h>, <yarnel/reader.h> and <yarnel/search.h>, which this
// header brings in.
#pragma once

#include <yarnel/format.h>
#include <yarnel/input.h>
#include <yarnel/reader.h>
#include <yarnel/search.h>
