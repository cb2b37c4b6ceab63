// The driver's data record of GetData:: and SetData::, exchanged whole as a
// 72-byte structure in host byte order.
#pragma once
#include <MacTypes.h>
#include <stddef.h>

struct UcMsgHeader {
    UInt32 msgId;
};

struct UcMsgData {
    UcMsgHeader header;
    UInt32 value;
    UInt8 data[64];
};

static_assert(sizeof(UcMsgData) == 72, "the driver exchanges UcMsgData as exactly 72 bytes");
static_assert(offsetof(UcMsgData, value) == 4 && offsetof(UcMsgData, data) == 8, "UcMsgData has no gaps");
