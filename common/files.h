#pragma once
// File rules both programs share: the folders that live beside the program, the check that
// keeps a name given from outside inside its folder, and the atomic replacement of a file.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace zb {

// The running program's file; `fallback` when it cannot be found.
std::filesystem::path programFile(const std::filesystem::path& fallback);

// The folder of the program file (not the working folder); the working folder when the
// program file cannot be found.
std::filesystem::path programFolder();

// "Videos" beside the program: the promotion videos the server streams and the
// configuration program copies in.
std::filesystem::path videosFolder();
void setVideosFolder(std::filesystem::path folder);  // tests and tools only

// Whether `name` names a file directly inside a folder on any platform: not empty, no
// separator ("\", "/"), no drive or stream colon, no "..", no control character, not "."
// and not a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without extension).
bool isPlainFileName(std::string_view name);

// Writes `data` as `file` through a temporary file in the same folder, flushed and renamed
// over the target, so the file is always either the old or the new content, never a part.
// A new file gets `newFileMode`; an existing file keeps its permissions. Throws
// std::system_error with the system's message.
void writeFileAtomically(const std::filesystem::path& file, std::string_view data,
                         mode_t newFileMode);

}  // namespace zb
