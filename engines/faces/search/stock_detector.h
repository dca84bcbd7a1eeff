// The HOG face detector that ships inside dlib, written in the packed layout of
// model_pack.h: its filters with their separable forms, window and overlap settings.
#pragma once

#include "engines/faces/model/model_pack.h"

namespace engines::faces {

// Appends the detector section to `out`. Unpacking dlib's stock detector takes a
// noticeable part of a second, which is why its result is kept in the packed copy.
void appendStockDetector(PackWriter& out);

}  // namespace engines::faces
