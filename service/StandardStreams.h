// Text for a person from a program that has no window and no console of its own.
#pragma once

#include <windows.h>

// Writes text to the standard output or error handle (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE) that
// the process inherited; without one, to the console of the process that started it, if it has
// one. A console gets the text as it is; a file or a pipe gets it in UTF-8. False when the text
// could go nowhere.
bool WriteStandardStream(DWORD which, const wchar_t* text);

// A failed step of the command line, where a scripted or silent install looks: "Service: <text>
// [0x...]" in the debug log at error, and "WelkoUpdate: <text> [0x...]" on standard error.
void ReportCommandLineFailure(const wchar_t* text, HRESULT hr);
