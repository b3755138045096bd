// Card identity shared by the driver, the tester and the port-fix service: the maker's PCI
// vendor ID and the card type codes with their model names. Plain constant data, usable from
// kernel code (no standard library, no static constructors).
#pragma once

namespace koru {

// PCI vendor identifier of the card maker.
constexpr unsigned short CardVendorId = 0x1E5C;

// Type codes the cards report as their product identifier.
enum CardTypeCode : unsigned int {
    CardTypePcieT220 = 0x0D,
    CardTypePcieT210 = 0x0E,
    CardTypePcieT320 = 0x0B,
    CardTypePcieT310 = 0x0C,
    CardTypePcieT420 = 0x09,
    CardTypePcieT410 = 0x0A,
    CardTypePortCard1 = 0x14,
    CardTypePortCard2 = 0x15,
    CardTypePortCard3 = 0x16,
    CardTypePcmT520I = 0x1F,
    CardTypePciT210 = 0x18,
    CardTypePciT220 = 0x19,
    CardTypePciT310 = 0x1A,
    CardTypePciT320 = 0x1B,
    CardTypePciT410 = 0x1C,
    CardTypePciT420 = 0x1D,
    // The two-port card that reports RS-232 on every port whatever its mode controller answers;
    // its PCI device ID and subsystem ID are both this code.
    CardTypeRs232Card = 0x60,
    CardTypeTableEnd = 0xFFFF,
};

struct CardModelRow {
    const char *name;  // null on the end row
    unsigned int code;
};

// Searched from the first row; ends with the row whose code is CardTypeTableEnd.
inline constexpr CardModelRow CardModelTable[] = {
    {"PCIE-T220", CardTypePcieT220},
    {"PCIE-T210", CardTypePcieT210},
    {"PCIE-T320", CardTypePcieT320},
    {"PCIE-T310", CardTypePcieT310},
    {"PCIE-T420", CardTypePcieT420},
    {"PCIE-T410", CardTypePcieT410},
    {"PORT-CARD", CardTypePortCard1},
    {"PORT-CARD", CardTypePortCard2},
    {"PORT-CARD", CardTypePortCard3},
    {"PCM-T520I", CardTypePcmT520I},
    {"PCI-T210", CardTypePciT210},
    {"PCI-T220", CardTypePciT220},
    {"PCI-T310", CardTypePciT310},
    {"PCI-T320", CardTypePciT320},
    {"PCI-T410", CardTypePciT410},
    {"PCI-T420", CardTypePciT420},
    {nullptr, CardTypeTableEnd},
};

// Models of the family outside the type-code table, whose codes alone the port-fix service
// matches devices by. The driver knows these cards by their PCI IDs. Same row form and end row.
inline constexpr CardModelRow ExtraCardModels[] = {
    {"RS232-CARD", CardTypeRs232Card},
    {nullptr, CardTypeTableEnd},
};

// The model name of a type code: the first row with that code in the type-code table, then in
// the extra models; null when neither names a model for it (the end rows name none).
constexpr const char *cardModelName(unsigned int code)
{
    const CardModelRow *const tables[] = {CardModelTable, ExtraCardModels};
    for (const CardModelRow *table : tables) {
        for (const CardModelRow *row = table; row->code != CardTypeTableEnd; ++row) {
            if (row->code == code)
                return row->name;
        }
    }
    return nullptr;
}

} // namespace koru
