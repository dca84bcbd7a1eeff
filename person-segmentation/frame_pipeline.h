// The frame loop of a run: read, take, prepare, segment, keep, write, as three stages of
// the common stage runner. Pipelined, frame n + 1 is decoded and prepared on one thread
// while the network segments frame n on another, and the records are written behind on
// a third; with two networks, two frames are segmented at once, alternate frames on two
// threads, and their records taken back in frame order. Every frame still passes every
// step in the order of the video, and the rules that depend on that order are applied
// one frame at a time (in the network's turn until a frame first succeeds, then by the
// writer), so the output is the same as one stage at a time.
#pragma once

#include <optional>

#include "common/orientation.h"
#include "person-segmentation/frame_taking.h"
#include "person-segmentation/mask_keeper.h"
#include "person-segmentation/record_writer.h"
#include "person-segmentation/services.h"
#include "platform/segmentation/person_segmenter.h"
#include "platform/video/video_asset.h"

namespace person_segmentation {

enum class Schedule {
    pipelined,        // reading, the network and writing each on a thread of its own
    twoNetworks,      // pipelined, with two instances of the network on alternate frames
    oneStageAtATime,  // everything on the calling thread, one frame after another
    byMachine,        // pipelined or twoNetworks, as scheduleFor() says for this run
};

// The schedule for a run of the `quality` network that may use `processors` processors:
// two networks for the accurate one from four processors on, where its inference is the
// run's longest stage; otherwise one. (On two processors decoding and one network keep
// both busy, and the balanced network is quicker than reading and preparing a frame.)
Schedule scheduleFor(int processors, platform::segmentation::Quality quality);

// The stages' state: each belongs to one stage.
struct FrameStages {
    platform::video::FrameReader& reader;
    FrameTaker& taker;                                   // reading
    platform::segmentation::PersonSegmenter& segmenter;  // prepare() reading, segment() network
    common::Orientation orientation;
    MaskKeeper& keeper;    // network (in frame order), and writing once it is settled
    RecordWriter& writer;  // writing
    // A second instance of the same network, segment() only, for Schedule::twoNetworks;
    // without it that schedule runs as pipelined.
    platform::segmentation::PersonSegmenter* secondSegmenter = nullptr;
};

// Reads to the end of the video or its first read failure, segments each frame that
// is taken and writes its record. Returns the failure that ended the run early, if any.
// An exception thrown by a stage comes out of this call after the records of the
// frames before it, as it would from one thread.
std::optional<common::ToolFailure> streamMasks(const FrameStages& stages, Schedule schedule);

}  // namespace person_segmentation
