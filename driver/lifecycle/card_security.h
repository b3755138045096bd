// Who may open the card device: the card device gives raw access to the card's configuration
// space (its BARs, command register, port modes and EEPROM), so only the system and
// administrators may open it.
#pragma once

#include "../wdm_api.h"

// Gives a device object of the card's stack a security descriptor whose DACL grants all access
// to the system (S-1-5-18) and to Administrators (S-1-5-32-544) and to nobody else. AddDevice
// calls it for the card device right after creating it, before it can be opened, and for the
// physical device below it, which the card's device interface leads to. Passive level.
NTSTATUS ProtectCardDevice(PDEVICE_OBJECT device);
