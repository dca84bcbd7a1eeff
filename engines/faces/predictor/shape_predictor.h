// The 68-point landmark predictor: a cascade of regression-tree forests that moves a
// mean shape, placed in a face box, onto the face's features. It runs on the packed
// model of model_pack.h and reads a video-range picture expanded pixel by pixel.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engines/faces/model/model_pack.h"
#include "platform/faces/face_detector.h"

namespace engines::faces {

using platform::faces::GrayImage;

// A box in pixels of the upright picture, with pixel centres at whole coordinates and
// inclusive edges: it spans left..right and top..bottom, so its width is right − left + 1.
struct PixelBox {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;

    double width() const { return right - left + 1; }
    double height() const { return bottom - top + 1; }
};

// A landmark position, pixel centres at whole coordinates.
struct ShapePoint {
    double x = 0;
    double y = 0;
};
using Shape = std::vector<ShapePoint>;

// The landmarks found in `box` of `upright` by the first `cascades` cascades of `model`
// (all of them when `cascades` exceeds their number).
Shape predictShape(const LandmarkModelView& model, std::size_t cascades, const GrayImage& upright,
                   const PixelBox& box);

// One prediction of predictShapes: the box it starts from and the cascades it runs.
struct ShapeRun {
    PixelBox box;
    std::size_t cascades = 0;
};

// The landmarks of each run, bit for bit as predictShape finds them one at a time. The
// runs go through the cascades together, so that a leaf that several runs reach (as runs
// from nearby boxes on one face mostly do) is read from memory once.
std::vector<Shape> predictShapes(const LandmarkModelView& model, const GrayImage& upright,
                                 std::span<const ShapeRun> runs);

// How little the landmarks move when the predictor starts from boxes shifted a little
// diagonally either way (`probes` runs in pairs, at most 4): 1 for no spread, falling
// toward 0 as the points scatter. Faces pull the points back to the same features;
// elsewhere they drift with the box. 0 when `probes` is below 2.
float landmarkStability(const LandmarkModelView& model, const GrayImage& upright,
                        const PixelBox& box, int probes);

// predictShape and landmarkStability from the same box, in one pass through the model.
struct StableShape {
    Shape shape;
    float stability = 0;
};
StableShape predictShapeWithStability(const LandmarkModelView& model, std::size_t cascades,
                                      const GrayImage& upright, const PixelBox& box, int probes);

}  // namespace engines::faces
