// The face models as the detector uses them: a memory-mapped packed copy kept in the
// user's cache, or, when that copy is missing, stale or damaged, the models read from
// their sources (the landmark model file and dlib's stock detector) and packed anew,
// after which the copy is rewritten for the next start.
#pragma once

#include <memory>
#include <string>

#include "engines/faces/model/model_pack.h"
#include "platform/faces/face_detector.h"

namespace engines::faces {

using platform::Result;
using platform::faces::FaceModelFiles;

class FaceModels {
  public:
    virtual ~FaceModels() = default;
    virtual const FaceModelsView& view() const = 0;
    // True when the models came from the packed copy.
    virtual bool fromPackedCopy() const = 0;
};

// The path of the packed copy for these sources; empty when no cache folder is given.
std::string packedCopyPath(const FaceModelFiles& files);

// Loads the models. On failure, one line starting with the landmark model's path. A packed copy is
// used only when its header names the source's size and modification time and its contents match
// their checksum; a copy that cannot be written leaves the run as it is.
Result<std::unique_ptr<FaceModels>> loadFaceModels(const FaceModelFiles& files);

}  // namespace engines::faces
