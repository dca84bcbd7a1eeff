#include "engines/segmentation/model/flatbuffer_view.h"

namespace engines::segmentation::flatbuffer {

Table::Table(const Buffer* buffer, std::size_t pos) : buffer_(buffer), pos_(pos) {
    auto back = static_cast<std::int64_t>(buffer->read<std::int32_t>(pos));
    auto vt = static_cast<std::int64_t>(pos) - back;
    if (vt < 0 || static_cast<std::uint64_t>(vt) >= buffer->size()) {
        throw FlatBufferError("vtable outside the file");
    }
    vtable_ = static_cast<std::size_t>(vt);
    vtableSize_ = buffer->read<std::uint16_t>(vtable_);
    if (vtableSize_ < 4 || vtableSize_ % 2 != 0)
        throw FlatBufferError("malformed vtable");
    buffer->at(vtable_, vtableSize_);
}

std::size_t Table::fieldPos(int field) const {
    if (!valid())
        return 0;
    std::size_t entry = 4 + 2 * static_cast<std::size_t>(field);
    if (entry + 2 > vtableSize_)
        return 0;
    std::uint16_t offset = buffer_->read<std::uint16_t>(vtable_ + entry);
    return offset == 0 ? 0 : pos_ + offset;
}

std::size_t Table::indirect(std::size_t pos) const {
    std::size_t target = pos + buffer_->read<std::uint32_t>(pos);
    buffer_->at(target, 4);
    return target;
}

Table Table::table(int field) const {
    std::size_t p = fieldPos(field);
    return p == 0 ? Table() : Table(buffer_, indirect(p));
}

Vector Table::vector(int field) const {
    std::size_t p = fieldPos(field);
    return p == 0 ? Vector() : Vector(buffer_, indirect(p));
}

std::string Table::string(int field) const {
    Vector v = vector(field);
    auto b = v.bytes();
    return std::string(b.begin(), b.end());
}

Vector::Vector(const Buffer* buffer, std::size_t pos)
    : buffer_(buffer), data_(pos + 4), size_(buffer->read<std::uint32_t>(pos)) {
    checkedSize(1);
}

std::uint32_t Vector::checkedSize(std::size_t elementBytes) const {
    if (size_ == 0)
        return 0;
    if (buffer_ == nullptr || std::uint64_t{size_} * elementBytes > buffer_->size() - data_) {
        throw FlatBufferError("vector longer than the file");
    }
    return size_;
}

Table Vector::table(std::uint32_t i) const {
    check(i);
    std::size_t p = data_ + std::size_t{i} * 4;
    std::size_t target = p + buffer_->read<std::uint32_t>(p);
    return Table(buffer_, target);
}

std::span<const std::uint8_t> Vector::bytes() const {
    if (size_ == 0)
        return {};
    return {buffer_->at(data_, size_), size_};
}

Table root(const Buffer& buffer) {
    std::size_t pos = buffer.read<std::uint32_t>(0);
    return Table(&buffer, pos);
}

}  // namespace engines::segmentation::flatbuffer
