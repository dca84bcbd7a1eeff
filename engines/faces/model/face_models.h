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

// The path of the packed copy for the landmark model as its bytes are now; empty when no
// cache folder is given or the model cannot be read.
std::string packedCopyPath(const FaceModelFiles& files);

// Loads the models. On failure, one line starting with the landmark model's path. A packed
// copy is used only when its name and header name the hash of the source's bytes and its
// contents match their checksum. The hash is read from the source once and recorded with
// the source's device, inode, size, modification and change times; while those stay the
// same the source is not read again. Writing the cache prunes it: records of sources that
// are gone or changed, and copies no record names, are removed. A copy that cannot be
// written leaves the run as it is.
Result<std::unique_ptr<FaceModels>> loadFaceModels(const FaceModelFiles& files);

}  // namespace engines::faces
