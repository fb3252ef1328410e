// System-error reporting (SYSER): a process shows its current failure as a
// short text. This is the reporting interface; the shared error table and the
// SYSER channel are not written yet, so the texts go to standard error as
// "SYSER <name>: <text>".
#pragma once

// Registers the process under its kind (2 device scanner) and name.
void Syser_Register(int kind, const char* name);
// Formats and shows the current error (printf rules); an empty text clears it.
// errno is left as it was on entry.
void Syser_SetError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Syser_ClearError();
