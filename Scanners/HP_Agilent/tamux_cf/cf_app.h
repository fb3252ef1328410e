// The library's side of the host contract: the application object, the
// messages it shows, its string table and the help-file conventions.
#pragma once
#include <string>

#include "Scanners/HP_Agilent/tamux_cf/tamux_cf.h"

// String-table ids.
constexpr int IDS_PASTE_TYPES = 801;

// Texts of the send-command test.
inline constexpr const char CF_TEXT_NO_COMMAND[] = "No Command Entered to Send";
inline constexpr const char CF_TEXT_CANT_OPEN[] =
    "Can't open communications to device - check settings or that no other programs are "
    "communicating with the device";
inline constexpr const char CF_TEXT_CANT_SEND[] =
    "Can't send command to device - check settings or that no other programs are "
    "communicating with the device";
inline constexpr const char CF_TEXT_CANT_READ[] =
    "Can't read response from device - check settings or that no other programs are "
    "communicating with the device";

// Help topics of the three dialogs, appended to the help-file path.
inline constexpr const char CF_TOPIC_COMM_SETTINGS[] = "::/html/tamu4ko3.htm";
inline constexpr const char CF_TOPIC_CHANNEL_SETTINGS[] = "::/html/tamu5l7n.htm";
inline constexpr const char CF_TOPIC_SEND_COMMAND[] = "::/html/tamux_SendCommand.htm";

// The host's application object, or nullptr when the host defines none.
const TamuxCfApp* Cf_App();

// Shows a message the way a message box would: through the host's callback
// when it has one, else on the standard error stream.
void Cf_ShowMessage(const char* text, unsigned kind);

// Text of a string-table entry; nullptr for an unknown id.
const char* Cf_LoadString(int id);

// Help file that belongs to a library file: the extension after the last dot
// of the file name is replaced by "chm" (".chm" is appended when it has none).
std::string Cf_HelpFilePath(const std::string& modulePath);

// Help-file path of this library, computed at load time ("" when unknown).
const std::string& Cf_HelpFile();

// What a help request opens: the help file followed by the dialog's topic
// ("...tamux_cf.chm::/html/tamu4ko3.htm"), as a URL of the scheme that help
// viewers of compiled HTML help register ("ms-its:"); "" without a help file.
std::string Cf_HelpTopicUrl(const std::string& helpFile, const char* topic);
