// The fixed card tables.
#include "card_tables.h"

#include <koru/card_models.h>

namespace {

struct PortCountRow {
    ULONG Key;
    ULONG Count;
};

constexpr ULONG TableEnd = 0xFFFF;

constexpr ULONG SubsystemKey(ULONG subsystemId)
{
    return (subsystemId << 16) | koru::CardVendorId;
}

constexpr PortCountRow PortCountTable[] = {
    {SubsystemKey(0x005D), 2},
    {SubsystemKey(0x0060), 2},
    {TableEnd, 0},
};

} // namespace

ULONG PortCountForSubsystem(ULONG subsystem)
{
    for (const PortCountRow *row = PortCountTable; row->Key != TableEnd; ++row) {
        if (row->Key == subsystem)
            return row->Count;
    }
    return 0;
}

bool PortModePreset(ULONG modeSelect, ULONG *preset)
{
    switch (modeSelect & 3) {
    case 1: *preset = 0x11111111; return true;
    case 2: *preset = 0xFFFFFFFF; return true;
    case 3: *preset = 0xBBBBBBBB; return true;
    default: return false;
    }
}
