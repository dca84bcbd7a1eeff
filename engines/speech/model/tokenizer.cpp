#include "engines/speech/model/tokenizer.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common/json.h"
#include "common/utf8.h"

namespace engines::speech {

namespace {

const std::string kNoBytes;

// What a lead byte needs: the sequence's length and the range of its second byte
// (which excludes overlong forms, surrogates and code points past U+10FFFF). Length 0
// for a byte that cannot begin a sequence.
struct LeadByte {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

LeadByte leadByte(unsigned char lead) {
    if (lead < 0x80) {
        return {1};
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return {2};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
    }
    return {};
}

// How many bytes at `at` follow the rules of a sequence: all of it when it is well
// formed, else the start that could still have become one (at least 1). `complete`
// tells which.
std::size_t sequenceAt(std::string_view text, std::size_t at, bool& complete) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const LeadByte lead = leadByte(byte(at));
    complete = false;
    if (lead.length == 0) {
        return 1;
    }
    std::size_t n = 1;
    if (lead.length > 1 && at + 1 < text.size() && byte(at + 1) >= lead.low &&
        byte(at + 1) <= lead.high) {
        n = 2;
        while (n < lead.length && at + n < text.size() && (byte(at + n) & 0xC0) == 0x80) {
            ++n;
        }
    }
    complete = n == lead.length;
    return n;
}

std::size_t sequenceLength(std::string_view text, std::size_t at) {
    bool complete = false;
    const std::size_t n = sequenceAt(text, at, complete);
    return complete ? n : 0;
}

// Decodes one UTF-8 character of a vocabulary entry (the file is valid UTF-8).
char32_t nextCharacter(std::string_view text, std::size_t& at) {
    const std::size_t length = sequenceLength(text, at);
    if (length == 0) {
        ++at;
        return 0xFFFD;
    }
    char32_t code = static_cast<unsigned char>(text[at]);
    if (length > 1) {
        code &= 0x3F >> (length - 1);
        for (std::size_t i = 1; i < length; ++i) {
            code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        }
    }
    at += length;
    return code;
}

// The members of vocab.json in the plain form it is published in: one flat object of
// strings to non-negative integers, read in one pass without building a document (for
// 50 000 members that takes a fraction of the time). Nullopt for anything past that form
// (an escape other than \" and \\, a control character or ill-formed UTF-8, a number that
// is no plain integer, a repeated key, any other value), which the general reader then
// judges. A key is returned as written: with only those two escapes, keys written alike
// are the same strings.
std::optional<std::vector<std::pair<std::string, std::int64_t>>> plainVocabulary(
    std::string_view json) {
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < json.size() &&
               (json[at] == ' ' || json[at] == '\n' || json[at] == '\r' || json[at] == '\t')) {
            ++at;
        }
    };
    const auto take = [&](char c) {
        skipSpace();
        if (at < json.size() && json[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    std::vector<std::pair<std::string, std::int64_t>> members;
    std::unordered_set<std::string_view> keys;
    if (!take('{')) {
        return std::nullopt;
    }
    if (take('}')) {
        skipSpace();
        return at == json.size() ? std::optional(members) : std::nullopt;
    }
    do {
        if (!take('"')) {
            return std::nullopt;
        }
        const std::size_t start = at;
        bool escaped = false;
        while (at < json.size() && json[at] != '"') {
            const auto c = static_cast<unsigned char>(json[at]);
            if (c < 0x20) {
                return std::nullopt;
            }
            if (c == '\\') {
                if (at + 1 >= json.size() || (json[at + 1] != '"' && json[at + 1] != '\\')) {
                    return std::nullopt;
                }
                escaped = true;
                ++at;
            }
            ++at;
        }
        if (at >= json.size()) {
            return std::nullopt;
        }
        const std::string_view raw = json.substr(start, at - start);
        ++at;  // the closing quote
        if (!common::isValidUtf8(raw) || !keys.insert(raw).second || !take(':')) {
            return std::nullopt;
        }
        skipSpace();
        // An integer without sign, leading zeros, fraction or exponent, well inside int64.
        const std::size_t digits = at;
        std::int64_t id = 0;
        while (at < json.size() && json[at] >= '0' && json[at] <= '9' && at - digits < 18) {
            id = id * 10 + (json[at] - '0');
            ++at;
        }
        if (at == digits || (json[digits] == '0' && at - digits > 1) ||
            (at < json.size() && (json[at] == '.' || json[at] == 'e' || json[at] == 'E' ||
                                  (json[at] >= '0' && json[at] <= '9')))) {
            return std::nullopt;
        }
        std::string key;
        if (escaped) {
            key.reserve(raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i) {
                key += raw[i] == '\\' ? raw[++i] : raw[i];
            }
        } else {
            key = raw;
        }
        members.emplace_back(std::move(key), id);
    } while (take(','));
    if (!take('}')) {
        return std::nullopt;
    }
    skipSpace();
    if (at != json.size()) {
        return std::nullopt;
    }
    return members;
}

}  // namespace

std::optional<unsigned char> byteSpelledBy(char32_t character) {
    // Printable bytes spell themselves; the 68 others were moved to U+0100 onwards, in
    // byte order.
    const auto printable = [](unsigned b) {
        return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    };
    if (character < 0x100) {
        return printable(character) ? std::optional<unsigned char>(character) : std::nullopt;
    }
    unsigned index = character - 0x100;
    for (unsigned b = 0; b < 0x100; ++b) {
        if (!printable(b)) {
            if (index == 0) {
                return static_cast<unsigned char>(b);
            }
            --index;
        }
    }
    return std::nullopt;
}

std::string validUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        bool complete = false;
        const std::size_t n = sequenceAt(bytes, at, complete);
        if (complete) {
            out.append(bytes.substr(at, n));
        } else {
            out += "\xEF\xBF\xBD";
        }
        at += n;
    }
    return out;
}

bool endsInsideCharacter(std::string_view bytes) {
    // Only the last three bytes can hold the start of a cut-off character.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const std::size_t at = bytes.size() - back;
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if ((lead & 0xC0) == 0x80) {
            continue;
        }
        bool complete = false;
        const std::size_t n = sequenceAt(bytes, at, complete);
        return !complete && n == back && leadByte(lead).length > back;
    }
    return false;
}

std::optional<std::map<std::string, int, std::less<>>> readSpecialTokens(
    std::string_view addedTokensJson) {
    const std::optional<common::json::Value> added = common::json::readDocument(addedTokensJson);
    if (!added || !added->isObject()) {
        return std::nullopt;
    }
    std::map<std::string, int, std::less<>> special;
    std::vector<int> ids;
    for (const auto& [name, idValue] : *added->asObject()) {
        const std::int64_t* id = idValue.asInteger();
        if (id == nullptr || *id < 0 || *id > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
        special.emplace(name, static_cast<int>(*id));
        ids.push_back(static_cast<int>(*id));
    }
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
        return std::nullopt;
    }
    return special;
}

std::optional<Tokenizer> Tokenizer::read(std::string_view vocabularyJson,
                                         std::string_view addedTokensJson, int vocabularySize) {
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> members =
        plainVocabulary(vocabularyJson);
    if (!members) {
        // Past the plain form: the general reader decides (a repeated key keeps its last
        // value, which leaves the first one's id unnamed).
        const std::optional<common::json::Value> vocabulary =
            common::json::readDocument(vocabularyJson);
        if (!vocabulary || !vocabulary->isObject()) {
            return std::nullopt;
        }
        members.emplace();
        for (const auto& [spelling, idValue] : *vocabulary->asObject()) {
            const std::int64_t* id = idValue.asInteger();
            if (id == nullptr) {
                return std::nullopt;
            }
            members->emplace_back(spelling, *id);
        }
    }
    std::optional<std::map<std::string, int, std::less<>>> special =
        readSpecialTokens(addedTokensJson);
    if (!special || vocabularySize <= 0) {
        return std::nullopt;
    }
    Tokenizer tokenizer;
    const auto size = static_cast<std::size_t>(vocabularySize);
    tokenizer.bytes_.resize(size);
    tokenizer.isSpecial_.assign(size, false);
    std::vector<bool> seen(size, false);
    auto claim = [&](std::int64_t id) -> bool {
        if (id < 0 || id >= vocabularySize || seen[static_cast<std::size_t>(id)]) {
            return false;
        }
        seen[static_cast<std::size_t>(id)] = true;
        return true;
    };
    for (const auto& [name, id] : *special) {
        if (!claim(id)) {
            return std::nullopt;
        }
        tokenizer.isSpecial_[static_cast<std::size_t>(id)] = true;
    }
    for (const auto& [spelling, id] : *members) {
        if (!claim(id)) {
            return std::nullopt;
        }
        if (spelling.size() > 4 && spelling.starts_with("<|") && spelling.ends_with("|>")) {
            // A special token spelled in the vocabulary ("<|endoftext|>"): no text.
            tokenizer.isSpecial_[static_cast<std::size_t>(id)] = true;
            special->emplace(spelling, static_cast<int>(id));
            continue;
        }
        std::string bytes;
        for (std::size_t at = 0; at < spelling.size();) {
            const std::optional<unsigned char> byte = byteSpelledBy(nextCharacter(spelling, at));
            if (!byte) {
                return std::nullopt;
            }
            bytes += static_cast<char>(*byte);
        }
        tokenizer.bytes_[static_cast<std::size_t>(id)] = std::move(bytes);
    }
    // The network scores every id below the vocabulary's size, so each must be spelled:
    // a vocabulary with ids left out would drop the words they stand for without a trace.
    if (std::find(seen.begin(), seen.end(), false) != seen.end()) {
        return std::nullopt;
    }
    tokenizer.special_ = std::move(*special);
    return tokenizer;
}

const std::string& Tokenizer::bytesOf(int token) const {
    if (token < 0 || static_cast<std::size_t>(token) >= bytes_.size()) {
        return kNoBytes;
    }
    return bytes_[static_cast<std::size_t>(token)];
}

std::string Tokenizer::bytesOf(std::span<const int> tokens) const {
    std::string text;
    for (const int token : tokens) {
        text += bytesOf(token);
    }
    return text;
}

bool Tokenizer::isSpecial(int token) const {
    return token >= 0 && static_cast<std::size_t>(token) < isSpecial_.size() &&
           isSpecial_[static_cast<std::size_t>(token)];
}

}  // namespace engines::speech
