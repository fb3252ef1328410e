// The modal dialogs behind the two dialog entry points. They run on the
// host's application object when it has one (from its thread), else on one
// made for the call when a display platform is available; otherwise they say
// why through the host's message callback and change nothing.
#pragma once
#include "Scanners/HP_Agilent/tamux_cf/tamux_cf.h"

// Communication settings of one device.
void Cf_RunAdvanceDialog(AdvanDevSpecific* settings, int* changed);

// Instrument settings of one analog channel.
void Cf_RunChannelDialog(ChannelRecord* record, int* changed, int a1, int a2);

// Text shown when no dialog can be shown.
inline constexpr const char CF_TEXT_NO_DISPLAY[] =
    "The configuration dialog cannot be shown: no display is available. Nothing was changed.";
// Text shown when the host's application object lives on another thread.
inline constexpr const char CF_TEXT_OTHER_THREAD[] =
    "The configuration dialog cannot be shown from this thread: call it from the configuration tool's "
    "user-interface thread. Nothing was changed.";
// Text shown when the host's application object has no user interface.
inline constexpr const char CF_TEXT_NO_WIDGETS[] =
    "The configuration dialog cannot be shown: the configuration tool's application object has no user "
    "interface. Nothing was changed.";
// Text shown when a dialog stops on an internal error.
inline constexpr const char CF_TEXT_DIALOG_FAILED[] =
    "The configuration dialog stopped on an internal error; the settings it had not stored are unchanged.";
