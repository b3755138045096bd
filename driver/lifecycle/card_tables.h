// The two fixed card tables: port count by subsystem, and the port-mode presets.
#pragma once

#include "../wdm_api.h"

// The port count a subsystem dword (subsystem ID high, subsystem vendor low) gives, or 0 when
// the table does not list it.
ULONG PortCountForSubsystem(ULONG subsystem);

// The preset written to the port-mode register for the mode straps' low two bits; false when
// the straps select no preset.
bool PortModePreset(ULONG modeSelect, ULONG *preset);
