#include <charconv>
#include <cmath>

#include "json.h"
#include "utf8.h"

namespace common::json {
namespace {

class Writer {
  public:
    bool value(const Value& v) {
        return std::visit([this](const auto& x) { return put(x); }, v.storage());
    }

    std::string take() { return std::move(out_); }

  private:
    bool put(bool b) {
        out_ += b ? "true" : "false";
        return true;
    }

    bool put(std::nullptr_t) {
        out_ += "null";
        return true;
    }

    bool put(std::int64_t i) {
        char buffer[24];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, i);
        out_.append(buffer, end);
        return true;
    }

    bool put(double d) {
        if (!std::isfinite(d)) {
            return false;
        }
        char buffer[32];
        // The shortest text that reads back to the same double.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
        out_.append(buffer, end);
        return true;
    }

    bool put(const std::string& s) {
        if (!isValidUtf8(s)) {
            return false;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += '"';
        for (char c : s) {
            const auto u = static_cast<unsigned char>(c);
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '/':
                    out_ += "\\/";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    if (u < 0x20) {
                        out_ += "\\u00";
                        out_ += kHex[u >> 4];
                        out_ += kHex[u & 0xF];
                    } else {
                        out_ += c;
                    }
            }
        }
        out_ += '"';
        return true;
    }

    bool put(const Array& a) {
        out_ += '[';
        bool first = true;
        for (const auto& element : a) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            if (!value(element)) {
                return false;
            }
        }
        out_ += ']';
        return true;
    }

    // std::map keeps its keys in byte order: every document comes out with sorted keys.
    bool put(const Object& o) {
        out_ += '{';
        bool first = true;
        for (const auto& [key, element] : o) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            if (!put(key)) {
                return false;
            }
            out_ += ':';
            if (!value(element)) {
                return false;
            }
        }
        out_ += '}';
        return true;
    }

    std::string out_;
};

}  // namespace

std::optional<std::string> write(const Value& value) {
    Writer writer;
    if (!writer.value(value)) {
        return std::nullopt;
    }
    return writer.take();
}

}  // namespace common::json
