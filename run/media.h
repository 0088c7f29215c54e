// The outputs of a run that need the pictures' and the NetCDF file's
// libraries (FreeType, libpng, FFmpeg, netCDF), for a Session that asks for
// any of them: Session run(ps, opt, media_outputs()).
#pragma once
#include <memory>

#include "run/session.h"

namespace plasmosim {

std::unique_ptr<MediaOutputs> media_outputs();

}  // namespace plasmosim
