// Writes the tiny models that the format, damage, hash and location tests read instead of
// the real ones: a Whisper model of two encoder and two decoder layers, eight-wide, over
// the ten-word vocabulary of tests/engines/speech/fake_whisper.h (as a plain folder and
// as a model hub cache whose blobs are named by their SHA-256), and a 68-point landmark
// model in dlib's format of two cascades of two trees, four deep. The numbers are made up
// (a fixed sequence): the models read as models do, not as anything that recognises.
// Usage: make_tiny_models <output folder>
#include <dlib/serialize.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A fixed sequence of small numbers in [-0.5, 0.5).
class Numbers {
  public:
    float next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>(state_ >> 40) / static_cast<float>(1ull << 24) - 0.5f;
    }

  private:
    std::uint64_t state_ = 12345;
};

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), value, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    std::string hex;
    char digits[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", value[i]);
        hex += digits;
    }
    return hex;
}

// ---- Whisper ----

constexpr int kMelBins = 80;
constexpr int kFrequencyBins = 201;
constexpr int kAudioContext = 1500;
constexpr int kTextContext = 448;
constexpr int kState = 8;
constexpr int kLayers = 2;
constexpr int kFeedForward = 16;
constexpr int kTimeBegin = 21;
constexpr int kVocabulary = kTimeBegin + 1501;

struct Tensor {
    std::string name;
    std::vector<std::int64_t> shape;
};

std::vector<Tensor> whisperTensors() {
    std::vector<Tensor> t;
    auto norm = [&](const std::string& prefix, std::int64_t size) {
        t.push_back({prefix + ".weight", {size}});
        t.push_back({prefix + ".bias", {size}});
    };
    auto attention = [&](const std::string& prefix) {
        t.push_back({prefix + ".q_proj.weight", {kState, kState}});
        t.push_back({prefix + ".q_proj.bias", {kState}});
        t.push_back({prefix + ".k_proj.weight", {kState, kState}});
        t.push_back({prefix + ".v_proj.weight", {kState, kState}});
        t.push_back({prefix + ".v_proj.bias", {kState}});
        t.push_back({prefix + ".out_proj.weight", {kState, kState}});
        t.push_back({prefix + ".out_proj.bias", {kState}});
    };
    auto feedForward = [&](const std::string& prefix) {
        t.push_back({prefix + ".fc1.weight", {kFeedForward, kState}});
        t.push_back({prefix + ".fc1.bias", {kFeedForward}});
        t.push_back({prefix + ".fc2.weight", {kState, kFeedForward}});
        t.push_back({prefix + ".fc2.bias", {kState}});
    };
    t.push_back({"model.encoder.conv1.weight", {kState, kMelBins, 3}});
    t.push_back({"model.encoder.conv1.bias", {kState}});
    t.push_back({"model.encoder.conv2.weight", {kState, kState, 3}});
    t.push_back({"model.encoder.conv2.bias", {kState}});
    t.push_back({"model.encoder.embed_positions.weight", {kAudioContext, kState}});
    for (int i = 0; i < kLayers; ++i) {
        const std::string prefix = "model.encoder.layers." + std::to_string(i);
        norm(prefix + ".self_attn_layer_norm", kState);
        attention(prefix + ".self_attn");
        norm(prefix + ".final_layer_norm", kState);
        feedForward(prefix);
    }
    norm("model.encoder.layer_norm", kState);
    t.push_back({"model.decoder.embed_tokens.weight", {kVocabulary, kState}});
    t.push_back({"model.decoder.embed_positions.weight", {kTextContext, kState}});
    for (int i = 0; i < kLayers; ++i) {
        const std::string prefix = "model.decoder.layers." + std::to_string(i);
        norm(prefix + ".self_attn_layer_norm", kState);
        attention(prefix + ".self_attn");
        norm(prefix + ".encoder_attn_layer_norm", kState);
        attention(prefix + ".encoder_attn");
        norm(prefix + ".final_layer_norm", kState);
        feedForward(prefix);
    }
    norm("model.decoder.layer_norm", kState);
    return t;
}

// The weights as a safetensors file: an eight-byte header length, the JSON header padded
// with spaces to a multiple of eight (as the hub's files are), then the F32 data.
std::string safetensors() {
    Numbers numbers;
    std::ostringstream header;
    std::string data;
    header << R"({"__metadata__":{"format":"pt"})";
    for (const Tensor& tensor : whisperTensors()) {
        std::int64_t count = 1;
        header << ",\"" << tensor.name << R"(":{"dtype":"F32","shape":[)";
        for (std::size_t i = 0; i < tensor.shape.size(); ++i) {
            header << (i == 0 ? "" : ",") << tensor.shape[i];
            count *= tensor.shape[i];
        }
        const std::size_t begin = data.size();
        for (std::int64_t i = 0; i < count; ++i) {
            const float value = numbers.next();
            data.append(reinterpret_cast<const char*>(&value), sizeof value);
        }
        header << "],\"data_offsets\":[" << begin << "," << data.size() << "]}";
    }
    header << "}";
    std::string text = header.str();
    text.append((8 - text.size() % 8) % 8, ' ');
    std::string file(8, '\0');
    std::uint64_t length = text.size();
    for (int i = 0; i < 8; ++i) {
        file[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    return file + text + data;
}

std::string preprocessorConfig() {
    // Triangles two bins wide, one per band, rising through the frequencies.
    std::ostringstream out;
    out << R"({"feature_size":80,"sampling_rate":16000,"mel_filters":[)";
    for (int band = 0; band < kMelBins; ++band) {
        out << (band == 0 ? "[" : ",[");
        for (int bin = 0; bin < kFrequencyBins; ++bin) {
            const int peak = 1 + band * 2;
            const double weight = bin == peak ? 0.02 : (std::abs(bin - peak) == 1 ? 0.01 : 0.0);
            out << (bin == 0 ? "" : ",") << (weight == 0.0 ? "0.0" : std::to_string(weight));
        }
        out << "]";
    }
    out << "]}";
    return out.str();
}

std::vector<std::pair<std::string, std::string>> whisperFiles() {
    const std::string config =
        R"({"num_mel_bins":80,"max_source_positions":1500,"d_model":8,)"
        R"("encoder_attention_heads":2,"encoder_layers":2,"encoder_ffn_dim":16,)"
        R"("max_target_positions":448,"decoder_attention_heads":2,"decoder_layers":2,)"
        R"("decoder_ffn_dim":16,"vocab_size":1522,"eos_token_id":12,"decoder_start_token_id":13})";
    const std::string generation =
        R"({"suppress_tokens":[11],"begin_suppress_tokens":[12],"alignment_heads":[[1,0],[1,1]],)"
        R"("lang_to_id":{"<|en|>":14},"max_initial_timestamp_index":50})";
    const std::string vocabulary =
        R"({"Ġzero":0,"Ġone":1,"Ġtwo":2,"Ġthree":3,"Ġfour":4,"Ġfive":5,"Ġsix":6,"Ġseven":7,)"
        R"("Ġeight":8,"Ġnine":9,".":10,",":11,"<|endoftext|>":12})";
    // Every id below the vocabulary's size is spelled, as in the published models: the
    // special tokens, then one time token per 20 ms from <|0.00|> to <|30.00|>.
    std::string added = R"({"<|startoftranscript|>":13,"<|en|>":14,"<|transcribe|>":15,)"
                        R"("<|translate|>":16,"<|startoflm|>":17,"<|startofprev|>":18,)"
                        R"("<|nocaptions|>":19,"<|notimestamps|>":20)";
    for (int step = 0; step <= 1500; ++step) {
        char token[48];
        std::snprintf(token, sizeof token, R"(,"<|%d.%02d|>":%d)", step / 50, step % 50 * 2,
                      kTimeBegin + step);
        added += token;
    }
    added += "}";
    return {{"config.json", config},
            {"generation_config.json", generation},
            {"preprocessor_config.json", preprocessorConfig()},
            {"vocab.json", vocabulary},
            {"added_tokens.json", added},
            {"model.safetensors", safetensors()}};
}

// <out>/whisper: the files as a plain folder. <out>/whisper-hub: a model hub cache holding
// them as tests/whisper-tiny, as the hub's client lays it out (refs/main names the
// snapshot, whose entries link to blobs named by their hashes).
void writeWhisper(const fs::path& out) {
    const std::string revision = "0123456789abcdef0123456789abcdef01234567";
    const fs::path repository = out / "whisper-hub" / "models--tests--whisper-tiny";
    fs::remove_all(out / "whisper");
    fs::remove_all(repository);
    writeFile(repository / "refs" / "main", revision);
    const fs::path snapshot = repository / "snapshots" / revision;
    fs::create_directories(snapshot);
    for (const auto& [name, bytes] : whisperFiles()) {
        writeFile(out / "whisper" / name, bytes);
        const std::string blob = sha256Hex(bytes);
        writeFile(repository / "blobs" / blob, bytes);
        fs::create_symlink(fs::path("../../blobs") / blob, snapshot / name);
    }
}

// ---- The landmark model ----

constexpr int kPoints = 68;
constexpr int kCascades = 2;
constexpr int kTrees = 2;
constexpr int kSplits = 15;  // four deep: 16 leaves
constexpr int kAnchors = 20;

// A dlib matrix<float, 0, 1> of `rows`: its sizes negated, as dlib now writes them.
void column(std::ostream& out, const std::vector<float>& values) {
    dlib::serialize(-static_cast<long>(values.size()), out);
    dlib::serialize(-1L, out);
    for (const float value : values) {
        dlib::serialize(value, out);
    }
}

// What dlib's shape_predictor serialises: a version, the mean shape, the cascades of
// regression trees (splits, then leaves), the anchor points per cascade and each feature
// pixel's offset from its anchor.
std::string landmarkModel() {
    Numbers numbers;
    std::ostringstream out;
    dlib::serialize(1, out);
    std::vector<float> mean;
    for (int i = 0; i < kPoints; ++i) {
        // Points on an ellipse in the unit box, as a mean face's outline would lie.
        const double angle = 2 * M_PI * i / kPoints;
        mean.push_back(static_cast<float>(0.5 + 0.35 * std::cos(angle)));
        mean.push_back(static_cast<float>(0.5 + 0.45 * std::sin(angle)));
    }
    column(out, mean);
    dlib::serialize(static_cast<unsigned long>(kCascades), out);
    for (int cascade = 0; cascade < kCascades; ++cascade) {
        dlib::serialize(static_cast<unsigned long>(kTrees), out);
        for (int tree = 0; tree < kTrees; ++tree) {
            dlib::serialize(static_cast<unsigned long>(kSplits), out);
            for (int split = 0; split < kSplits; ++split) {
                dlib::serialize(static_cast<unsigned long>((split * 7 + tree) % kAnchors), out);
                dlib::serialize(static_cast<unsigned long>((split * 3 + 5 + cascade) % kAnchors),
                                out);
                dlib::serialize(numbers.next() * 50.0f, out);
            }
            dlib::serialize(static_cast<unsigned long>(kSplits + 1), out);
            for (int leaf = 0; leaf <= kSplits; ++leaf) {
                std::vector<float> shift;
                for (int i = 0; i < 2 * kPoints; ++i) {
                    shift.push_back(numbers.next() * 0.02f);
                }
                column(out, shift);
            }
        }
    }
    dlib::serialize(static_cast<unsigned long>(kCascades), out);
    for (int cascade = 0; cascade < kCascades; ++cascade) {
        dlib::serialize(static_cast<unsigned long>(kAnchors), out);
        for (int i = 0; i < kAnchors; ++i) {
            dlib::serialize(static_cast<unsigned long>((i * 11 + cascade) % kPoints), out);
        }
    }
    dlib::serialize(static_cast<unsigned long>(kCascades), out);
    for (int cascade = 0; cascade < kCascades; ++cascade) {
        dlib::serialize(static_cast<unsigned long>(kAnchors), out);
        for (int i = 0; i < 2 * kAnchors; ++i) {
            dlib::serialize(numbers.next() * 0.1f, out);
        }
    }
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_tiny_models <output folder>\n");
        return 2;
    }
    try {
        const fs::path out = argv[1];
        writeWhisper(out);
        writeFile(out / "landmarks.dat", landmarkModel());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_tiny_models: %s\n", e.what());
        return 1;
    }
    return 0;
}
