#include "engines/faces/model/landmark_model_reader.h"

#include <dlib/serialize.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <streambuf>
#include <vector>

namespace engines::faces {

using platform::Failure;

namespace {

constexpr std::uint32_t kPoints = 68;

// A read-only stream over bytes in memory, so that dlib's own decoding of numbers can
// be used while this reader keeps track of what remains.
class MemoryBuffer final : public std::streambuf {
  public:
    explicit MemoryBuffer(std::span<const char> bytes) {
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
    std::size_t remaining() const { return static_cast<std::size_t>(egptr() - gptr()); }
};

struct Damaged {
    const char* what;
};

class ModelParser {
  public:
    explicit ModelParser(std::span<const char> bytes) : buffer_(bytes), in_(&buffer_) {}

    template <typename T>
    T number() {
        T value{};
        dlib::deserialize(value, in_);
        return value;
    }

    // A count of elements that take at least `minBytes` each in the file: refused when
    // the bytes that remain cannot hold them.
    std::size_t count(std::size_t minBytes, const char* what) {
        const auto n = number<unsigned long>();
        if (n > buffer_.remaining() / minBytes) {
            throw Damaged{what};
        }
        return static_cast<std::size_t>(n);
    }

    // A column of `rows` floats (a dlib matrix<float, 0, 1> of that height), appended.
    void column(std::uint32_t rows, std::vector<float>& out, const char* what) {
        long nr = number<long>();
        long nc = number<long>();
        if (nr < 0 && nc < 0) {  // dlib's newer form writes both sizes negated
            nr = -nr;
            nc = -nc;
        }
        if (nr != static_cast<long>(rows) || nc != 1) {
            throw Damaged{what};
        }
        if (rows > buffer_.remaining() / 2) {  // a float takes at least two bytes
            throw Damaged{what};
        }
        for (std::uint32_t i = 0; i < rows; ++i) {
            out.push_back(number<float>());
        }
    }

    bool atEnd() const { return buffer_.remaining() == 0; }

  private:
    MemoryBuffer buffer_;
    std::istream in_;
};

void parse(ModelParser& in, PackWriter& out) {
    // dlib's shape_predictor: version, mean shape, forests, anchors, deltas.
    if (in.number<int>() != 1) {
        throw Damaged{"not a landmark model of a known version"};
    }
    std::vector<float> initialShape;
    in.column(2 * kPoints, initialShape, "not a 68-point landmark model");

    const std::size_t levelCount = in.count(1, "the cascade count is damaged");
    if (levelCount == 0 || levelCount > kMaxCascadeLevels) {
        throw Damaged{"the cascade count is damaged"};
    }
    out.u32(kPoints);
    out.u32(static_cast<std::uint32_t>(levelCount));
    out.align(alignof(std::uint32_t));
    const std::size_t splitsSlot = out.bytes().size();
    out.u32(0);  // splits per tree, known after the first tree
    out.append(initialShape.data(), initialShape.size());

    std::int64_t splitsPerTree = -1;
    std::vector<TreeSplit> splits;
    std::vector<float> leaves;
    std::vector<std::uint32_t> pixelsUsed(levelCount, 0);  // largest feature index + 1
    for (std::size_t level = 0; level < levelCount; ++level) {
        // A tree takes at least its two list sizes.
        const std::size_t trees = in.count(2, "a tree count is damaged");
        splits.clear();
        leaves.clear();
        for (std::size_t t = 0; t < trees; ++t) {
            // A split takes at least two one-byte indices and a two-byte float.
            const std::size_t n = in.count(4, "a split count is damaged");
            if (splitsPerTree < 0) {
                const std::size_t leafCount = n + 1;
                if (n > 4095 || (leafCount & (leafCount - 1)) != 0) {
                    throw Damaged{"a tree is not full"};
                }
                splitsPerTree = static_cast<std::int64_t>(n);
            } else if (static_cast<std::int64_t>(n) != splitsPerTree) {
                throw Damaged{"the trees differ in depth"};
            }
            for (std::size_t s = 0; s < n; ++s) {
                TreeSplit split;
                const auto first = in.number<unsigned long>();
                const auto second = in.number<unsigned long>();
                split.threshold = in.number<float>();
                if (first > UINT32_MAX - 1 || second > UINT32_MAX - 1) {
                    throw Damaged{"a split index is damaged"};
                }
                split.first = static_cast<std::uint32_t>(first);
                split.second = static_cast<std::uint32_t>(second);
                pixelsUsed[level] =
                    std::max({pixelsUsed[level], split.first + 1, split.second + 1});
                splits.push_back(split);
            }
            // A leaf takes at least its two sizes and one byte per value pair.
            const std::size_t leafCount = in.count(2, "a leaf count is damaged");
            if (static_cast<std::int64_t>(leafCount) != splitsPerTree + 1) {
                throw Damaged{"a tree is not full"};
            }
            for (std::size_t l = 0; l < leafCount; ++l) {
                in.column(2 * kPoints, leaves, "a leaf is not a 68-point shape");
            }
        }
        out.u32(static_cast<std::uint32_t>(trees));
        out.append(splits.data(), splits.size());
        out.align(kLeafAlignment);
        out.append(leaves.data(), leaves.size());
    }
    if (splitsPerTree < 0) {
        throw Damaged{"the landmark model has no trees"};
    }
    const auto depth = static_cast<std::uint32_t>(splitsPerTree);
    std::memcpy(out.bytes().data() + splitsSlot, &depth, sizeof depth);

    if (in.count(1, "the anchor lists are damaged") != levelCount) {
        throw Damaged{"the anchor lists do not match the cascades"};
    }
    std::vector<std::vector<std::uint32_t>> anchors(levelCount);
    for (std::size_t level = 0; level < levelCount; ++level) {
        const std::size_t n = in.count(1, "an anchor list is damaged");
        for (std::size_t i = 0; i < n; ++i) {
            const auto anchor = in.number<unsigned long>();
            if (anchor >= kPoints) {
                throw Damaged{"an anchor is out of range"};
            }
            anchors[level].push_back(static_cast<std::uint32_t>(anchor));
        }
        if (anchors[level].size() < pixelsUsed[level]) {
            throw Damaged{"a split reads a pixel the cascade does not have"};
        }
    }
    if (in.count(4, "the offset lists are damaged") != levelCount) {
        throw Damaged{"the offset lists do not match the cascades"};
    }
    std::vector<float> deltas;
    for (std::size_t level = 0; level < levelCount; ++level) {
        // An offset is two floats of at least two bytes each.
        const std::size_t n = in.count(4, "an offset list is damaged");
        if (n != anchors[level].size()) {
            throw Damaged{"the offsets do not match the anchors"};
        }
        deltas.clear();
        for (std::size_t i = 0; i < 2 * n; ++i) {
            deltas.push_back(in.number<float>());
        }
        out.u32(static_cast<std::uint32_t>(n));
        out.append(anchors[level].data(), n);
        out.append(deltas.data(), deltas.size());
    }
    if (!in.atEnd()) {
        throw Damaged{"the landmark model is followed by stray bytes"};
    }
}

}  // namespace

std::optional<Failure> appendLandmarkModel(std::span<const char> source, PackWriter& out) {
    ModelParser in(source);
    try {
        parse(in, out);
        return std::nullopt;
    } catch (const Damaged& d) {
        return Failure{d.what};
    } catch (const std::exception&) {
        // dlib's messages run over several lines; the reason is what matters here.
        return Failure{"not a landmark model, or a damaged one"};
    }
}

}  // namespace engines::faces
