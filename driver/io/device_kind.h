// The tag that tells the driver's three kinds of device extension apart. It sits at the same
// place in every extension, right after a pair of list links.
#pragma once

#include "../wdm_api.h"

constexpr ULONG KindCard = 0x00000000;   // any value below KindChild is a card
constexpr ULONG KindChild = 0x10000000;  // plus the port index
constexpr ULONG KindPort = 0x20000000;   // 0x20000000 to 0x2FFFFFFF is a port

// The leading part shared by every extension of this driver.
struct ExtensionHeader {
    LIST_ENTRY Links;
    ULONG Kind;
};

inline bool KindIsPort(ULONG kind)
{
    return (kind & 0xF0000000u) == KindPort;
}

inline bool KindIsCard(ULONG kind)
{
    return kind < KindChild;
}

inline bool KindIsChild(ULONG kind)
{
    return !KindIsPort(kind) && !KindIsCard(kind);
}

inline ULONG DeviceKind(PDEVICE_OBJECT device)
{
    return static_cast<ExtensionHeader *>(device->DeviceExtension)->Kind;
}

// Every allocation of the driver carries this tag (the characters C, C, P).
constexpr ULONG SerQelVexPoolTag = 0x00504343;
