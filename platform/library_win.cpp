/*
 * Loads a library and finds its exports through LoadLibraryA and GetProcAddress, and turns a
 * failed load's error code into the system's own text. Host exports are looked up only in an
 * opends60.dll the process already has loaded. The program folder comes from the running module's
 * file name.
 */
#include "platform/library.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace platform {

const char* const kProcedureLibraryName = "mailquarry.dll";

namespace {

// The system's text for an error code, without its trailing line end.
std::string SystemMessage(DWORD code) {
  char text[512];
  // FormatMessageA answers 0 when it has no text, so the message stays empty and "error N" is used
  // instead.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ')) {
    --length;
  }
  std::string message(text, length);
  return message.empty() ? "error " + std::to_string(code) : message;
}

}  // namespace

void* OpenLibrary(const std::string& path, std::string* error) {
  HMODULE library = LoadLibraryA(path.c_str());
  // GetLastError is read at once, before any other call can overwrite the load's error.
  if (library == nullptr && error != nullptr) *error = SystemMessage(GetLastError());
  return reinterpret_cast<void*>(library);
}

void* FindExport(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

void* FindHostExport(const char* name) {
  // The server's opends60.dll is loaded before any procedure; GetModuleHandle
  // takes no reference, so there is nothing to release.
  HMODULE host = GetModuleHandleA("opends60.dll");
  if (host == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(host, name));
}

std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  // A length equal to the buffer size means the path was cut short, so ".\\" is used instead.
  if (length == 0 || length >= sizeof path) return ".\\";
  const std::string file(path, length);
  // Either separator ends the folder: "C:\\srv\\bin\\host.exe" gives "C:\\srv\\bin\\".
  const size_t separator = file.find_last_of("\\/");
  return separator == std::string::npos ? ".\\" : file.substr(0, separator + 1);
}

}  // namespace platform
