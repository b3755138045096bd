// A backend line setting in one expression, for tables of test cases.
#pragma once

#include "serialbackend.h"

#include <cstdint>

inline koru::serial::LineSettings lineOf(std::uint32_t baud, int bits, koru::serial::Parity parity,
                                         koru::serial::StopBits stopBits, koru::serial::FlowControl flow)
{
    koru::serial::LineSettings l;
    l.baudRate = baud;
    l.dataBits = bits;
    l.parity = parity;
    l.stopBits = stopBits;
    l.flow = flow;
    return l;
}
