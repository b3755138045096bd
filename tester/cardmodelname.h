// The model name the console shows next to a card port: the name the shared card table gives
// for the port's type code, or the translated "Unknown".
#pragma once

#include <QString>

QString cardModelDisplayName(unsigned int typeCode);
