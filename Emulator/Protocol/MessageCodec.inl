// Template part of the payload codecs; included by EmulatorProtocol.h.
#pragma once
#include "WireFormat.h"

namespace CantorEmulator {

// A frame is the 32-bit little-endian payload length, then the payload. The
// frame encoders write straight into a buffer the caller keeps, so a call
// needs no copy of the message and, once the buffer has grown, no allocation.
inline void PatchFrameLength(std::vector<std::uint8_t> &frame) {
    auto size = static_cast<std::uint32_t>(frame.size() - 4);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(size >> (8 * i));
}

template <class Req>
void EncodeRequestFrame(const Req &request, std::vector<std::uint8_t> &frame) {
    frame.assign(4, 0);
    {
        WireWriter writer(frame);
        writer.U8(static_cast<std::uint8_t>(Req::kOp));
        const_cast<Req &>(request).Visit([&](auto &field) { writer.Field(field); });
    }  // the writer cuts the frame back to what it wrote
    PatchFrameLength(frame);
}

template <class Reply>
void EncodeReplyFrame(const Reply &reply, std::vector<std::uint8_t> &frame) {
    frame.assign(4, 0);
    {
        WireWriter writer(frame);
        const_cast<Reply &>(reply).Visit([&](auto &field) { writer.Field(field); });
    }
    PatchFrameLength(frame);
}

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
