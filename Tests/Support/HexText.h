// Bytes as lower-case hex text, two digits a byte, for tests.
#pragma once
#include <cstdio>
#include <string>

namespace TestSupport {

template <class Bytes>
std::string HexText(const Bytes &bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

}  // namespace TestSupport
