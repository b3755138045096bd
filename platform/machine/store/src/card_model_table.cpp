// The card models a machine description names: the shared card tables' names and type codes,
// with each model's port count and subsystem ID.
#include <koru_store/machine_description.h>

#include <koru/card_models.h>
#include <koru_store/text.h>

#include <algorithm>

namespace koru::store {

namespace {

// What the shared tables do not say about a model. The PORT-CARD and the PCM-T520I come with
// different port counts (their cards' subsystem decides), so a description gives theirs.
struct ModelFacts {
    const char *name;
    unsigned ports;
    std::uint16_t subsystemId;
};

constexpr ModelFacts Facts[] = {
    {"PCIE-T220", 2, 0},  {"PCIE-T210", 2, 0}, {"PCIE-T320", 4, 0}, {"PCIE-T310", 4, 0},
    {"PCIE-T420", 8, 0},  {"PCIE-T410", 8, 0}, {"PORT-CARD", 0, 0}, {"PCM-T520I", 0, 0},
    {"PCI-T210", 2, 0},   {"PCI-T220", 2, 0},  {"PCI-T310", 4, 0},  {"PCI-T320", 4, 0},
    {"PCI-T410", 8, 0},   {"PCI-T420", 8, 0},
    {"RS232-CARD", 2, CardTypeRs232Card},
};

CardModel modelOf(const CardModelRow &row)
{
    CardModel model;
    model.name = row.name;
    model.typeCode = row.code;
    for (const ModelFacts &facts : Facts) {
        if (model.name == facts.name) {
            model.ports = facts.ports;
            model.subsystemId = facts.subsystemId;
        }
    }
    return model;
}

template <typename Match>
std::optional<CardModel> firstRow(Match match)
{
    for (const CardModelRow *table : {CardModelTable, ExtraCardModels}) {
        for (const CardModelRow *row = table; row->name != nullptr; ++row) {
            if (match(*row))
                return modelOf(*row);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<CardModel> findCardModel(std::string_view name)
{
    return firstRow([&](const CardModelRow &row) { return equalIgnoringCase(row.name, name); });
}

std::optional<CardModel> cardModelOfType(std::uint32_t typeCode)
{
    return firstRow([&](const CardModelRow &row) { return row.code == typeCode; });
}

std::vector<std::string> cardModelNames()
{
    std::vector<std::string> names;
    for (const CardModelRow *table : {CardModelTable, ExtraCardModels}) {
        for (const CardModelRow *row = table; row->name != nullptr; ++row) {
            if (std::find(names.begin(), names.end(), row->name) == names.end())
                names.push_back(row->name);
        }
    }
    return names;
}

} // namespace koru::store
