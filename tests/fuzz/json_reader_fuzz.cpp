// libFuzzer target: both JSON readers on arbitrary bytes. Whatever they accept must
// write, and the written text must read back and write again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto reader : {common::json::readDocument, common::json::readRecord}) {
        auto value = reader(text);
        if (!value) {
            continue;
        }
        auto written = common::json::write(*value);
        if (!written) {
            std::abort();  // everything the reader accepts is finite and valid UTF-8
        }
        auto again = reader(*written);
        if (!again || common::json::write(*again) != written) {
            std::abort();
        }
    }
    return 0;
}
