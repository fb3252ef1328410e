// The modal dialogs behind the two dialog entry points. They run on the
// host's application object when it has one (from its thread), else on one
// made for the call when a display platform is available; otherwise they say
// so through the host's message callback and change nothing.
#pragma once
#include "Scanners/HP_Agilent/tamux_cf/tamux_cf.h"

// Communication settings of one device.
void Cf_RunAdvanceDialog(AdvanDevSpecific* settings, int* changed);

// Instrument settings of one analog channel.
void Cf_RunChannelDialog(ChannelRecord* record, int* changed, int a1, int a2);

// Text shown for a digital record, which has no instrument settings.
inline constexpr const char CF_TEXT_NOT_ANALOG[] = "Error - Channel settings apply to analog channels only.";

// Text shown when no dialog can be shown.
inline constexpr const char CF_TEXT_NO_DISPLAY[] =
    "The configuration dialog cannot be shown: no display is available. Nothing was changed.";
