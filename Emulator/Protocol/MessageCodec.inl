// Template part of the payload codecs; included by EmulatorProtocol.h.
#pragma once
#include "WireFormat.h"

namespace CantorEmulator {

template <class Reply>
std::vector<std::uint8_t> EncodeReply(const Reply &reply) {
    WireWriter writer;
    const_cast<Reply &>(reply).Visit([&](auto &field) { writer.Field(field); });
    return writer.Result();
}

template <class Reply>
bool DecodeReply(const std::uint8_t *data, std::size_t size, Reply &reply) {
    WireReader reader(data, size);
    bool ok = true;
    reply.Visit([&](auto &field) { ok = ok && reader.Field(field); });
    return ok && reader.AtEnd();
}

}  // namespace CantorEmulator
