// The asset writer on FFmpeg's libraries. Appends only queue work for a two-stage pipeline
// per writer: a converter thread turns BGRA frames into 4:2:0 pictures (scaling those of
// another size), and an encoder thread encodes and muxes in order. Each stage owns its
// own codec or scaler state; jobs pass between them in order through queues.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "platform/media_writer/asset_writer.h"
#include "platform/media_writer/ffmpeg_handles.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace platform::media_writer {
namespace {

// How many frames may wait for the encoder before the video input reports not ready.
constexpr int kMaxPendingVideo = 8;
constexpr int kMaxPendingAudio = 64;
constexpr AVRational kVideoTimeBase{1, 90000};
constexpr AVRational kNanoseconds{1, 1000000000};

struct VideoJob {
    PixelBufferPtr buffer;
    std::optional<Placement> placement;  // set for a frame of another size
    std::int64_t ns;                     // from the session start
};
struct AudioJob {
    SampleBufferPtr sample;
    std::int64_t ns;
};
struct EncodeVideoJob {
    FramePtr picture;  // 4:2:0, ready for the encoder
    std::int64_t ns;
};
struct FinishJob {
    std::function<void()> completion;
};
struct QuitJob {};
using Job = std::variant<VideoJob, EncodeVideoJob, AudioJob, FinishJob, QuitJob>;

// Jobs waiting for one stage, in order. Thread-safe.
class JobQueue {
  public:
    void push(Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }
    Job pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

  private:
    std::mutex mutex_;  // guards jobs_
    std::condition_variable ready_;
    std::deque<Job> jobs_;
};

// `t` relative to a session start, in nanoseconds.
std::int64_t nanosecondsSince(MediaTime t, std::int64_t startNs) {
    const MediaTime relative =
        media::subtract(t, MediaTime::make(startNs, MediaTime::kNanosecondScale));
    return relative.value;  // subtract brings mixed timescales to nanoseconds
}

struct Core;

class FfmpegInput final : public WriterInput {
  public:
    FfmpegInput(std::weak_ptr<Core> core, MediaType type) : core_(std::move(core)), type_(type) {}
    MediaType mediaType() const override { return type_; }
    void setExpectsMediaDataInRealTime(bool realTime) override { realTime_ = realTime; }
    bool isReadyForMoreMediaData() const override;
    void markAsFinished() override { finished_ = true; }
    bool appendSampleBuffer(const SampleBufferPtr& sample) override;
    bool finished() const { return finished_; }

    VideoSettings video;  // set for a video input
    AudioSettings audio;  // set for a sound input

  private:
    std::weak_ptr<Core> core_;
    MediaType type_;
    bool realTime_ = false;
    std::atomic<bool> finished_{false};
};

// Everything the writer, its inputs and its adaptor share.
struct Core {
    std::string path;
    OutputPtr output;  // encoder thread only, once writing has started

    std::shared_ptr<FfmpegInput> videoInput;
    std::shared_ptr<FfmpegInput> audioInput;

    // Converter thread only (after startWriting).
    SwsPtr converter;  // BGRA to 4:2:0 at the output size
    // BGRA of another size to 4:2:0, scaled; rebuilt when the sizes change.
    SwsPtr conformer;
    std::array<int, 4> conformerSizes{};

    // Encoder thread only (after startWriting).
    CodecContextPtr videoEncoder;
    CodecContextPtr audioEncoder;
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    PacketPtr packet;
    std::int64_t lastVideoPts = AV_NOPTS_VALUE;
    std::vector<float> pendingLeft, pendingRight;  // sound waiting for a whole AAC frame
    std::int64_t pendingPts = 0;                   // in samples, of pendingLeft[0]

    std::atomic<int> pendingVideo{0};
    std::atomic<int> pendingAudio{0};
    std::atomic<bool> sessionStarted{false};
    std::atomic<std::int64_t> sessionStartNs{0};

    mutable std::mutex stateMutex;  // guards status and error
    WriterStatus status = WriterStatus::unknown;
    std::optional<std::string> error;

    JobQueue toConvert;
    JobQueue toEncode;
    std::thread converterThread;
    std::thread encoderThread;

    ~Core() {
        if (converterThread.joinable()) {
            push(QuitJob{});  // passes through the converter to the encoder
            converterThread.join();
        }
        if (encoderThread.joinable()) {
            encoderThread.join();
        }
    }

    WriterStatus currentStatus() const {
        std::lock_guard lock(stateMutex);
        return status;
    }
    void fail(std::string description) {
        std::lock_guard lock(stateMutex);
        if (!error) {
            error = std::move(description);
        }
        status = WriterStatus::failed;
    }
    void push(Job job) { toConvert.push(std::move(job)); }

    bool openVideo();
    bool openAudio();
    void runConverter();
    void runEncoder();
    FramePtr picture(VideoJob& job);
    bool convertFrame(media::PixelBuffer& image, AVFrame& picture);
    bool conformFrame(media::PixelBuffer& image, const Placement& placement, AVFrame& picture);
    void encodeVideo(EncodeVideoJob& job);
    void encodeAudio(const AudioJob& job);
    void sendAudioFrame(std::size_t samples);
    bool drain(AVCodecContext* encoder, AVStream* stream);
    void finish();
};

bool FfmpegInput::isReadyForMoreMediaData() const {
    auto core = core_.lock();
    if (!core || finished_ || core->currentStatus() != WriterStatus::writing) {
        return false;
    }
    return type_ == MediaType::video ? core->pendingVideo < kMaxPendingVideo
                                     : core->pendingAudio < kMaxPendingAudio;
}

bool FfmpegInput::appendSampleBuffer(const SampleBufferPtr& sample) {
    auto core = core_.lock();
    if (!core || type_ != MediaType::audio || finished_ || !sample || !sample->audio() ||
        !core->sessionStarted || core->currentStatus() != WriterStatus::writing) {
        return false;
    }
    const MediaTime pts = sample->presentationTimeStamp();
    if (!pts.isValid()) {
        return false;
    }
    const std::int64_t ns = nanosecondsSince(pts, core->sessionStartNs);
    ++core->pendingAudio;
    core->push(AudioJob{sample, ns});
    return true;
}

class FfmpegAdaptor final : public PixelBufferAdaptor {
  public:
    explicit FfmpegAdaptor(std::weak_ptr<Core> core) : core_(std::move(core)) {}
    bool appendPixelBuffer(PixelBufferPtr buffer, MediaTime presentationTime) override {
        auto core = core_.lock();
        if (!core || !buffer || buffer->width() != core->videoInput->video.width ||
            buffer->height() != core->videoInput->video.height) {
            return false;
        }
        return queue(*core, std::move(buffer), std::nullopt, presentationTime);
    }
    bool appendConformedPixelBuffer(PixelBufferPtr frame, const Placement& placement,
                                    MediaTime presentationTime) override {
        auto core = core_.lock();
        if (!core || !frame || !(placement.scale > 0)) {
            return false;
        }
        return queue(*core, std::move(frame), placement, presentationTime);
    }

  private:
    static bool queue(Core& core, PixelBufferPtr buffer, std::optional<Placement> placement,
                      MediaTime presentationTime) {
        if (!presentationTime.isValid() || !core.sessionStarted || !core.videoInput ||
            core.videoInput->finished() || core.currentStatus() != WriterStatus::writing) {
            return false;
        }
        const std::int64_t ns = nanosecondsSince(presentationTime, core.sessionStartNs);
        ++core.pendingVideo;
        core.push(VideoJob{std::move(buffer), placement, ns});
        return true;
    }

    std::weak_ptr<Core> core_;
};

bool Core::openVideo() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        fail("H.264 encoder (libx264) not available");
        return false;
    }
    videoEncoder.reset(avcodec_alloc_context3(codec));
    if (!videoEncoder) {
        fail(errorText(AVERROR(ENOMEM)));
        return false;
    }
    const VideoSettings& s = videoInput->video;
    AVCodecContext* c = videoEncoder.get();
    c->width = static_cast<int>(s.width);
    c->height = static_cast<int>(s.height);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = kVideoTimeBase;
    c->framerate = AVRational{s.compression.expectedSourceFrameRate, 1};
    c->bit_rate = s.compression.averageBitRate;
    c->gop_size = 2 * s.compression.expectedSourceFrameRate;
    c->colorspace = AVCOL_SPC_SMPTE170M;  // the converter's coefficients
    c->color_range = AVCOL_RANGE_MPEG;
    c->thread_count = 0;  // one per core
    if (output->oformat->flags & AVFMT_GLOBALHEADER) {
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    // The fastest preset keeps a phone-sized 60 fps source real-time on two cores (frame
    // threads, no latency tuning: a file needs throughput, not low delay); the
    // 8×8 transform keeps the stream in the High profile, which that preset would drop.
    AVDictionary* raw = nullptr;
    av_dict_set(&raw, "preset", "ultrafast", 0);
    av_dict_set(&raw, "profile", "high", 0);
    av_dict_set(&raw, "x264-params", "8x8dct=1", 0);
    std::unique_ptr<AVDictionary, DictionaryFree> options(raw);
    raw = options.release();
    const int opened = avcodec_open2(c, codec, &raw);
    options.reset(raw);
    if (opened < 0) {
        fail(errorText(opened));
        return false;
    }
    videoStream = avformat_new_stream(output.get(), nullptr);
    if (videoStream == nullptr || avcodec_parameters_from_context(videoStream->codecpar, c) < 0) {
        fail(errorText(AVERROR(ENOMEM)));
        return false;
    }
    videoStream->time_base = c->time_base;
    videoStream->avg_frame_rate = c->framerate;
    // The colour conversion runs on several threads: on one it would cost as much as
    // the encoding itself.
    converter = threadedScaler(c->width, c->height, AV_PIX_FMT_BGRA, c->width, c->height,
                               AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR);
    if (!converter) {
        fail(errorText(AVERROR(ENOMEM)));
        return false;
    }
    return true;
}

bool Core::openAudio() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) {
        fail("AAC encoder not available");
        return false;
    }
    audioEncoder.reset(avcodec_alloc_context3(codec));
    if (!audioEncoder) {
        fail(errorText(AVERROR(ENOMEM)));
        return false;
    }
    const AudioSettings& s = audioInput->audio;
    AVCodecContext* c = audioEncoder.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = s.sampleRate;
    av_channel_layout_default(&c->ch_layout, s.numberOfChannels);
    c->bit_rate = s.encoderBitRate;
    c->profile = FF_PROFILE_AAC_LOW;
    c->time_base = AVRational{1, s.sampleRate};
    if (output->oformat->flags & AVFMT_GLOBALHEADER) {
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (const int r = avcodec_open2(c, codec, nullptr); r < 0) {
        fail(errorText(r));
        return false;
    }
    audioStream = avformat_new_stream(output.get(), nullptr);
    if (audioStream == nullptr || avcodec_parameters_from_context(audioStream->codecpar, c) < 0) {
        fail(errorText(AVERROR(ENOMEM)));
        return false;
    }
    audioStream->time_base = c->time_base;
    return true;
}

void Core::runConverter() {
    while (true) {
        Job job = toConvert.pop();
        if (auto* v = std::get_if<VideoJob>(&job)) {
            FramePtr converted = currentStatus() == WriterStatus::writing ? picture(*v) : nullptr;
            v->buffer.reset();  // back to its pool as soon as it is converted
            if (converted) {
                toEncode.push(EncodeVideoJob{std::move(converted), v->ns});
            } else {
                --pendingVideo;
            }
            continue;
        }
        const bool last =
            std::holds_alternative<FinishJob>(job) || std::holds_alternative<QuitJob>(job);
        toEncode.push(std::move(job));
        if (last) {
            return;
        }
    }
}

void Core::runEncoder() {
    while (true) {
        Job job = toEncode.pop();
        if (std::holds_alternative<QuitJob>(job)) {
            return;
        }
        if (auto* v = std::get_if<EncodeVideoJob>(&job)) {
            if (currentStatus() == WriterStatus::writing) {
                encodeVideo(*v);
            }
            --pendingVideo;
        } else if (auto* a = std::get_if<AudioJob>(&job)) {
            if (currentStatus() == WriterStatus::writing) {
                encodeAudio(*a);
            }
            --pendingAudio;
        } else if (auto* f = std::get_if<FinishJob>(&job)) {
            finish();
            if (f->completion) {
                f->completion();
            }
            return;
        }
    }
}

FramePtr Core::picture(VideoJob& job) {
    if (job.ns < 0) {
        return nullptr;  // before the session start: not part of the file
    }
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        fail(errorText(AVERROR(ENOMEM)));
        return nullptr;
    }
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(videoInput->video.width);
    frame->height = static_cast<int>(videoInput->video.height);
    if (const int r = av_frame_get_buffer(frame.get(), 0); r < 0) {
        fail(errorText(r));
        return nullptr;
    }
    const bool ok = job.placement ? conformFrame(*job.buffer, *job.placement, *frame)
                                  : convertFrame(*job.buffer, *frame);
    return ok ? std::move(frame) : nullptr;
}

bool Core::drain(AVCodecContext* encoder, AVStream* stream) {
    while (true) {
        const int r = avcodec_receive_packet(encoder, packet.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return true;
        }
        if (r < 0) {
            fail(errorText(r));
            return false;
        }
        av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (const int w = av_interleaved_write_frame(output.get(), packet.get()); w < 0) {
            fail(errorText(w));
            return false;
        }
    }
}

void Core::encodeVideo(EncodeVideoJob& job) {
    std::int64_t pts = av_rescale_q(job.ns, kNanoseconds, kVideoTimeBase);
    if (lastVideoPts != AV_NOPTS_VALUE && pts <= lastVideoPts) {
        pts = lastVideoPts + 1;  // distinct times that round to one tick stay in order
    }
    lastVideoPts = pts;
    job.picture->pts = pts;
    if (const int r = avcodec_send_frame(videoEncoder.get(), job.picture.get()); r < 0) {
        fail(errorText(r));
        return;
    }
    drain(videoEncoder.get(), videoStream);
}

bool Core::convertFrame(media::PixelBuffer& image, AVFrame& picture) {
    FramePtr source = borrowedFrame(image.data(), static_cast<int>(image.bytesPerRow()),
                                    static_cast<int>(image.width()),
                                    static_cast<int>(image.height()), AV_PIX_FMT_BGRA);
    if (!source) {
        fail(errorText(AVERROR(ENOMEM)));
        return false;
    }
    if (const int r = sws_scale_frame(converter.get(), &picture, source.get()); r < 0) {
        fail(errorText(r));
        return false;
    }
    return true;
}

bool Core::conformFrame(media::PixelBuffer& image, const Placement& placement, AVFrame& picture) {
    // Opaque black in video range, then the scaled frame in its rectangle. The rectangle
    // starts and spans whole chroma samples: its corners are rounded to even pixels.
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? picture.height : (picture.height + 1) / 2;
        const int bytes = plane == 0 ? picture.width : (picture.width + 1) / 2;
        for (int y = 0; y < rows; ++y) {
            std::memset(
                picture.data[plane] + static_cast<std::ptrdiff_t>(y) * picture.linesize[plane],
                plane == 0 ? 16 : 128, static_cast<std::size_t>(bytes));
        }
    }
    auto even = [](double v, int limit) {
        return std::clamp(static_cast<int>(std::llround(v / 2)) * 2, 0, limit & ~1);
    };
    const int left = even(placement.x, picture.width);
    const int top = even(placement.y, picture.height);
    const int right =
        std::max(left, even(placement.x + image.width() * placement.scale, picture.width));
    const int bottom =
        std::max(top, even(placement.y + image.height() * placement.scale, picture.height));
    const int w = right - left;
    const int h = bottom - top;
    if (w <= 0 || h <= 0) {
        return true;  // nothing of the frame is left to draw
    }
    const std::array<int, 4> sizes{static_cast<int>(image.width()),
                                   static_cast<int>(image.height()), w, h};
    if (!conformer || conformerSizes != sizes) {
        conformer = threadedScaler(sizes[0], sizes[1], AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR);
        conformerSizes = sizes;
        if (!conformer) {
            fail(errorText(AVERROR(ENOMEM)));
            return false;
        }
    }
    FramePtr source = borrowedFrame(image.data(), static_cast<int>(image.bytesPerRow()), sizes[0],
                                    sizes[1], AV_PIX_FMT_BGRA);
    FramePtr target(av_frame_alloc());
    if (!source || !target) {
        fail(errorText(AVERROR(ENOMEM)));
        return false;
    }
    // The target borrows the picture's planes at the rectangle's corner.
    target->buf[0] = av_buffer_ref(picture.buf[0]);
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        target->data[plane] = picture.data[plane] +
                              static_cast<std::ptrdiff_t>(top >> shift) * picture.linesize[plane] +
                              (left >> shift);
        target->linesize[plane] = picture.linesize[plane];
    }
    target->width = w;
    target->height = h;
    target->format = AV_PIX_FMT_YUV420P;
    if (target->buf[0] == nullptr) {
        fail(errorText(AVERROR(ENOMEM)));
        return false;
    }
    if (const int r = sws_scale_frame(conformer.get(), target.get(), source.get()); r < 0) {
        fail(errorText(r));
        return false;
    }
    return true;
}

void Core::encodeAudio(const AudioJob& job) {
    if (!audioEncoder || job.ns < 0) {
        return;
    }
    const media::AudioPcm& pcm = *job.sample->audio();
    if (pendingLeft.empty()) {
        pendingPts = av_rescale_q(job.ns, kNanoseconds, audioEncoder->time_base);
    }
    const std::size_t frames = pcm.frameCount();
    for (std::size_t i = 0; i < frames; ++i) {
        const float left = pcm.interleaved[i * static_cast<std::size_t>(pcm.channels)];
        const float right = pcm.channels > 1
                                ? pcm.interleaved[i * static_cast<std::size_t>(pcm.channels) + 1]
                                : left;
        pendingLeft.push_back(left);
        pendingRight.push_back(right);
    }
    const auto frameSize = static_cast<std::size_t>(audioEncoder->frame_size);
    while (pendingLeft.size() >= frameSize && currentStatus() == WriterStatus::writing) {
        sendAudioFrame(frameSize);
    }
}

void Core::sendAudioFrame(std::size_t samples) {
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        fail(errorText(AVERROR(ENOMEM)));
        return;
    }
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = static_cast<int>(samples);
    frame->sample_rate = audioEncoder->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &audioEncoder->ch_layout);
    if (const int r = av_frame_get_buffer(frame.get(), 0); r < 0) {
        fail(errorText(r));
        return;
    }
    std::copy_n(pendingLeft.begin(), samples, reinterpret_cast<float*>(frame->data[0]));
    std::copy_n(pendingRight.begin(), samples, reinterpret_cast<float*>(frame->data[1]));
    pendingLeft.erase(pendingLeft.begin(), pendingLeft.begin() + static_cast<long>(samples));
    pendingRight.erase(pendingRight.begin(), pendingRight.begin() + static_cast<long>(samples));
    frame->pts = pendingPts;
    pendingPts += static_cast<std::int64_t>(samples);
    if (const int r = avcodec_send_frame(audioEncoder.get(), frame.get()); r < 0) {
        fail(errorText(r));
        return;
    }
    drain(audioEncoder.get(), audioStream);
}

void Core::finish() {
    if (currentStatus() == WriterStatus::writing) {
        if (audioEncoder && !pendingLeft.empty()) {
            sendAudioFrame(pendingLeft.size());  // the encoder takes a short last frame
        }
        for (auto [encoder, stream] : {std::pair{videoEncoder.get(), videoStream},
                                       std::pair{audioEncoder.get(), audioStream}}) {
            if (encoder != nullptr && currentStatus() == WriterStatus::writing) {
                avcodec_send_frame(encoder, nullptr);
                drain(encoder, stream);
            }
        }
    }
    if (currentStatus() == WriterStatus::writing) {
        if (const int r = av_write_trailer(output.get()); r < 0) {
            fail(errorText(r));
        }
    }
    if (output->pb != nullptr) {
        if (const int r = avio_closep(&output->pb); r < 0) {
            fail(errorText(r));
        }
    }
    std::lock_guard lock(stateMutex);
    if (status == WriterStatus::writing) {
        status = WriterStatus::completed;
    }
}

class FfmpegAssetWriter final : public AssetWriter {
  public:
    explicit FfmpegAssetWriter(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    std::shared_ptr<WriterInput> makeVideoInput(const VideoSettings& settings) override {
        auto input = std::make_shared<FfmpegInput>(core_, MediaType::video);
        input->video = settings;
        return input;
    }
    std::shared_ptr<WriterInput> makeAudioInput(const AudioSettings& settings) override {
        auto input = std::make_shared<FfmpegInput>(core_, MediaType::audio);
        input->audio = settings;
        return input;
    }
    bool canAddInput(const WriterInput& input) const override {
        if (core_->currentStatus() != WriterStatus::unknown) {
            return false;
        }
        if (input.mediaType() == MediaType::video) {
            return !core_->videoInput;
        }
        const auto* audio = dynamic_cast<const FfmpegInput*>(&input);
        return !core_->audioInput && audio != nullptr &&
               audio->audio.formatID == kAudioFormatMPEG4AAC && audio->audio.sampleRate > 0 &&
               audio->audio.numberOfChannels >= 1 && audio->audio.numberOfChannels <= 2;
    }
    void addInput(std::shared_ptr<WriterInput> input) override {
        auto ours = std::dynamic_pointer_cast<FfmpegInput>(input);
        if (!ours || core_->currentStatus() != WriterStatus::unknown) {
            return;
        }
        (ours->mediaType() == MediaType::video ? core_->videoInput : core_->audioInput) = ours;
    }
    std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor(
        std::shared_ptr<WriterInput> /*videoInput*/, const PixelBufferAttributes&) override {
        return std::make_shared<FfmpegAdaptor>(core_);
    }

    bool startWriting() override {
        Core& c = *core_;
        if (c.currentStatus() != WriterStatus::unknown) {
            return false;
        }
        c.packet.reset(av_packet_alloc());
        if (!c.packet) {
            c.fail(errorText(AVERROR(ENOMEM)));
            return false;
        }
        if ((c.videoInput && !c.openVideo()) || (c.audioInput && !c.openAudio())) {
            return false;
        }
        if (const int r = avformat_write_header(c.output.get(), nullptr); r < 0) {
            c.fail(errorText(r));
            return false;
        }
        {
            std::lock_guard lock(c.stateMutex);
            c.status = WriterStatus::writing;
        }
        c.converterThread = std::thread([&c] { c.runConverter(); });
        c.encoderThread = std::thread([&c] { c.runEncoder(); });
        return true;
    }

    void startSession(MediaTime sourceTime) override {
        core_->sessionStartNs = nanosecondsSince(sourceTime, 0);
        core_->sessionStarted = true;
    }

    WriterStatus status() const override { return core_->currentStatus(); }
    std::optional<std::string> error() const override {
        std::lock_guard lock(core_->stateMutex);
        return core_->error;
    }

    void finishWriting(std::function<void()> completion) override {
        if (!core_->converterThread.joinable()) {
            core_->fail("Cannot finish a file that was never started");
            if (completion) {
                completion();
            }
            return;
        }
        core_->push(FinishJob{std::move(completion)});
    }

  private:
    std::shared_ptr<Core> core_;
};

class FfmpegWriterFactory final : public AssetWriterFactory {
  public:
    MakeWriterResult makeWriter(const std::string& path, FileType) override {
        AVFormatContext* raw = nullptr;
        if (const int r = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str());
            r < 0 || raw == nullptr) {
            return {nullptr, errorText(r < 0 ? r : AVERROR(ENOMEM))};
        }
        OutputPtr output(raw);
        if (const int r = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE); r < 0) {
            return {nullptr, errorText(r)};  // e.g. a missing folder: "No such file or directory"
        }
        auto core = std::make_shared<Core>();
        core->path = path;
        core->output = std::move(output);
        return {std::make_unique<FfmpegAssetWriter>(std::move(core)), {}};
    }
};

}  // namespace

std::unique_ptr<AssetWriterFactory> makeFfmpegWriterFactory() {
    av_log_set_level(AV_LOG_QUIET);  // errors come back as results, never as log lines
    return std::make_unique<FfmpegWriterFactory>();
}

}  // namespace platform::media_writer
