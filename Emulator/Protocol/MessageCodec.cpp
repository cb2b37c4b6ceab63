/*
 * Turns Request messages and port signals into bytes and back. An encoded request is one op byte
 * followed by the message's fields in Visit order; decoding checks the op, maps it to a variant
 * index and runs the same Visit with a reader in place of the writer. Both directions therefore
 * share one field list per message.
 */
#include <algorithm>
#include <utility>

#include "EmulatorProtocol.h"

namespace CantorEmulator {
namespace {

template <std::size_t I>
bool DecodeAlternative(WireReader &reader, Request &request) {
    using T = std::variant_alternative_t<I, Request>;
    // Op 0 names no request and op 1 is alternative 0; DecodeRequest subtracts 1 on the strength
    // of this check.
    static_assert(static_cast<std::size_t>(T::kOp) == I + 1, "Request order must follow Op");
    // Decoded in place: a server that keeps its Request from one call to the
    // next reuses the fields' buffers.
    T &message = request.index() == I ? std::get<I>(request) : request.template emplace<I>();
    bool ok = true;
    message.Visit([&](auto &field) { ok = ok && reader.Field(field); });
    // Leftover bytes fail the decode too. After a failure the request may be partly overwritten.
    return ok && reader.AtEnd();
}

template <std::size_t... I>
bool DecodeByIndex(std::size_t index, WireReader &reader, Request &request, std::index_sequence<I...>) {
    // The fold stops at the matching index even when decoding fails, so the outcome travels in
    // `ok`.
    bool ok = false;
    ((index == I ? (ok = DecodeAlternative<I>(reader, request), true) : false) || ...);
    return ok;
}

}  // namespace

std::vector<std::uint8_t> EncodeRequest(const Request &request) {
    WireWriter writer;
    std::visit(
        [&](const auto &message) {
            using T = std::decay_t<decltype(message)>;
            writer.U8(static_cast<std::uint8_t>(T::kOp));
            const_cast<T &>(message).Visit([&](auto &field) { writer.Field(field); });
        },
        request);
    return writer.Result();
}

bool DecodeRequest(const std::uint8_t *data, std::size_t size, Request &request) {
    WireReader reader(data, size);
    std::uint8_t op = 0;
    if (!reader.U8(op) || op == 0 || op > std::variant_size_v<Request>) return false;
    return DecodeByIndex(op - 1u, reader, request, std::make_index_sequence<std::variant_size_v<Request>>{});
}

void EncodePortSignal(const PortSignal &signal, std::uint8_t out[kPortSignalSize]) {
    WireWriter writer;
    writer.U32(kPortSignalMagic);
    writer.U32(signal.kind);
    writer.U64(signal.reference);
    const auto &bytes = writer.Result();
    std::copy(bytes.begin(), bytes.end(), out);
}

bool DecodePortSignal(const std::uint8_t *data, std::size_t size, PortSignal &signal) {
    if (size != kPortSignalSize) return false;
    WireReader reader(data, size);
    std::uint32_t magic = 0;
    // A wrong magic ends the chain before `signal` is written.
    return reader.U32(magic) && magic == kPortSignalMagic && reader.U32(signal.kind) && reader.U64(signal.reference);
}

}  // namespace CantorEmulator
