// Fortran-style edit descriptors for the texts the windows show.
//
// A value that does not fit its field is shown as a row of asterisks of the
// field's width, as a formatted write does.
#pragma once
#include <cstdint>
#include <string>

namespace plasmosim::display {

// Iw: the integer right-justified in w positions.
std::string fmt_I(int64_t v, int w);

// Fw.d: fixed point, w positions with d decimals, right-justified.
std::string fmt_F(double v, int w, int d);

}  // namespace plasmosim::display
