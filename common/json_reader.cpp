#include <charconv>
#include <cmath>

#include "json.h"
#include "utf8.h"

namespace common::json {
namespace {

// A recursive-descent parser whose depth is bounded by kMaxDepth, so hostile input
// can neither exhaust the stack nor make it crash: every failure is a clean nullopt.
class Reader {
  public:
    Reader(std::string_view text, bool dropNullMembers)
        : text_(text), dropNullMembers_(dropNullMembers) {}

    // Parses one whole value with nothing but whitespace after it.
    std::optional<Value> document() {
        skipBom();
        skipSpace();
        std::optional<Value> result = value(0);
        if (!result) {
            return std::nullopt;
        }
        skipSpace();
        if (at_ != text_.size()) {
            return std::nullopt;
        }
        return result;
    }

  private:
    bool atEnd() const { return at_ >= text_.size(); }
    char peek() const { return text_[at_]; }

    void skipBom() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
            at_ = 3;
        }
    }

    void skipSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++at_;
        }
    }

    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    std::optional<Value> value(int depth) {
        if (atEnd()) {
            return std::nullopt;
        }
        switch (peek()) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"': {
                auto s = string();
                if (!s) {
                    return std::nullopt;
                }
                return Value(std::move(*s));
            }
            case 't':
                return literal("true") ? std::optional<Value>(true) : std::nullopt;
            case 'f':
                return literal("false") ? std::optional<Value>(false) : std::nullopt;
            case 'n':
                return literal("null") ? std::optional<Value>(nullptr) : std::nullopt;
            default:
                return number();
        }
    }

    std::optional<Value> object(int depth) {
        if (depth > kMaxDepth) {
            return std::nullopt;
        }
        ++at_;  // '{'
        Object result;
        skipSpace();
        if (!atEnd() && peek() == '}') {
            ++at_;
            return Value(std::move(result));
        }
        while (true) {
            skipSpace();
            if (atEnd() || peek() != '"') {
                return std::nullopt;
            }
            auto key = string();
            if (!key) {
                return std::nullopt;
            }
            skipSpace();
            if (atEnd() || peek() != ':') {
                return std::nullopt;
            }
            ++at_;
            skipSpace();
            std::optional<Value> member = value(depth);
            if (!member) {
                return std::nullopt;
            }
            if (member->isNull() && dropNullMembers_) {
                result.erase(*key);
            } else {
                // A repeated key keeps its last value.
                result.insert_or_assign(std::move(*key), std::move(*member));
            }
            skipSpace();
            if (atEnd()) {
                return std::nullopt;
            }
            if (peek() == ',') {
                ++at_;
                continue;
            }
            if (peek() == '}') {
                ++at_;
                return Value(std::move(result));
            }
            return std::nullopt;
        }
    }

    std::optional<Value> array(int depth) {
        if (depth > kMaxDepth) {
            return std::nullopt;
        }
        ++at_;  // '['
        Array result;
        skipSpace();
        if (!atEnd() && peek() == ']') {
            ++at_;
            return Value(std::move(result));
        }
        while (true) {
            skipSpace();
            auto element = value(depth);
            if (!element) {
                return std::nullopt;
            }
            result.push_back(std::move(*element));
            skipSpace();
            if (atEnd()) {
                return std::nullopt;
            }
            if (peek() == ',') {
                ++at_;
                continue;
            }
            if (peek() == ']') {
                ++at_;
                return Value(std::move(result));
            }
            return std::nullopt;
        }
    }

    std::optional<unsigned> hex4() {
        if (text_.size() - at_ < 4) {
            return std::nullopt;
        }
        unsigned code = 0;
        auto [end, ec] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
        if (ec != std::errc() || end != text_.data() + at_ + 4) {
            return std::nullopt;
        }
        at_ += 4;
        return code;
    }

    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // A \u escape, with surrogate pairs joined; a lone surrogate fails.
    bool unicodeEscape(std::string& out) {
        auto first = hex4();
        if (!first) {
            return false;
        }
        unsigned code = *first;
        if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (!literal("\\u")) {
                return false;
            }
            auto second = hex4();
            if (!second || *second < 0xDC00 || *second > 0xDFFF) {
                return false;
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
        }
        appendUtf8(out, code);
        return true;
    }

    std::optional<std::string> string() {
        ++at_;  // opening quote
        std::string out;
        while (true) {
            if (atEnd()) {
                return std::nullopt;
            }
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++at_;
                return out;
            }
            if (c < 0x20) {
                return std::nullopt;
            }
            if (c == '\\') {
                ++at_;
                if (atEnd()) {
                    return std::nullopt;
                }
                const char e = peek();
                ++at_;
                switch (e) {
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '/':
                        out += '/';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u':
                        if (!unicodeEscape(out)) {
                            return std::nullopt;
                        }
                        break;
                    default:
                        return std::nullopt;
                }
                continue;
            }
            const std::size_t length = utf8SequenceLength(text_, at_);
            if (length == 0) {
                return std::nullopt;
            }
            out.append(text_.substr(at_, length));
            at_ += length;
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // JSON number grammar; integers that fit become int64, all else a finite double.
    std::optional<Value> number() {
        const std::size_t start = at_;
        bool integral = true;
        if (!atEnd() && peek() == '-') {
            ++at_;
        }
        if (atEnd() || !isDigit(peek())) {
            return std::nullopt;
        }
        if (peek() == '0') {
            ++at_;
        } else {
            while (!atEnd() && isDigit(peek())) {
                ++at_;
            }
        }
        if (!atEnd() && peek() == '.') {
            integral = false;
            ++at_;
            if (atEnd() || !isDigit(peek())) {
                return std::nullopt;
            }
            while (!atEnd() && isDigit(peek())) {
                ++at_;
            }
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++at_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) {
                ++at_;
            }
            if (atEnd() || !isDigit(peek())) {
                return std::nullopt;
            }
            while (!atEnd() && isDigit(peek())) {
                ++at_;
            }
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + at_;
        // "-0" stays a double so that the sign of zero survives.
        if (integral && std::string_view(first, last) != "-0") {
            std::int64_t i = 0;
            auto [end, ec] = std::from_chars(first, last, i);
            if (ec == std::errc() && end == last) {
                return Value(i);
            }
        }
        double d = 0;
        auto [end, ec] = std::from_chars(first, last, d);
        if (ec != std::errc() || end != last || !std::isfinite(d)) {
            return std::nullopt;  // out of a double's range
        }
        return Value(d);
    }

    std::string_view text_;
    std::size_t at_ = 0;
    bool dropNullMembers_;
};

}  // namespace

std::optional<Value> readDocument(std::string_view text) {
    auto result = Reader(text, false).document();
    if (!result || !(result->isObject() || result->isArray())) {
        return std::nullopt;
    }
    return result;
}

std::optional<Value> readRecord(std::string_view text) {
    return Reader(text, true).document();
}

}  // namespace common::json
