#include "platform/stand_in_host.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace platform {

namespace {

// Each run's folder under the temporary folder: this, the process id, "-"
// and a number.
const char kFolderPrefix[] = "mailquarry-exec-";
const char kFileName[] = "opends60.dll";

bool Running(DWORD processId) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

// Removes the folders of earlier runs that have ended with their stand-in
// still mapped (a name lookup that outlived its call holds the procedure
// library, and with it the stand-in) or that were stopped.
void RemoveLeftovers(const std::string& temporary) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((temporary + kFolderPrefix + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const DWORD owner = std::strtoul(found.cFileName + sizeof kFolderPrefix - 1, nullptr, 10);
    if (owner == 0 || owner == GetCurrentProcessId() || Running(owner)) continue;
    const std::string folder = temporary + found.cFileName;
    DeleteFileA((folder + "\\" + kFileName).c_str());
    RemoveDirectoryA(folder.c_str());
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

// The stand-in's bytes, from the program's own resources.
bool FindStandIn(const void** data, DWORD* size) {
  HRSRC found = FindResourceA(nullptr, MQ_STAND_IN_RESOURCE, MAKEINTRESOURCEA(10) /* RT_RCDATA */);
  if (found == nullptr) return false;
  HGLOBAL loaded = LoadResource(nullptr, found);
  *data = loaded != nullptr ? LockResource(loaded) : nullptr;
  *size = SizeofResource(nullptr, found);
  return *data != nullptr && *size > 0;
}

bool WriteWhole(const std::string& path, const void* data, DWORD size) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool whole = WriteFile(file, data, size, &written, nullptr) && written == size;
  return CloseHandle(file) && whole;
}

}  // namespace

StandInHost::StandInHost() {
  const void* data = nullptr;
  DWORD size = 0;
  if (!FindStandIn(&data, &size)) throw std::runtime_error("the stand-in opends60.dll is missing");
  char temporary[MAX_PATH];
  const DWORD length = GetTempPathA(sizeof temporary, temporary);
  if (length == 0 || length >= sizeof temporary) {
    throw std::runtime_error("no temporary folder for the stand-in opends60.dll");
  }
  RemoveLeftovers(std::string(temporary, length));
  // A folder of this process's own, so that programs running at the same
  // time never share or replace each other's file.
  const std::string base = std::string(temporary, length) + kFolderPrefix +
                           std::to_string(GetCurrentProcessId()) + "-";
  for (unsigned attempt = 0; m_folder.empty(); ++attempt) {
    const std::string folder = base + std::to_string(attempt);
    if (CreateDirectoryA(folder.c_str(), nullptr)) {
      m_folder = folder;
    } else if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 100) {
      throw std::runtime_error("cannot make a folder for the stand-in opends60.dll in " +
                               std::string(temporary, length));
    }
  }
  m_file = m_folder + "\\" + kFileName;
  if (WriteWhole(m_file, data, size)) m_library = LoadLibraryA(m_file.c_str());
  if (m_library == nullptr) {
    DeleteFileA(m_file.c_str());
    RemoveDirectoryA(m_folder.c_str());
    throw std::runtime_error("cannot load the stand-in " + m_file);
  }
}

StandInHost::~StandInHost() {
  FreeLibrary(static_cast<HMODULE>(m_library));
  // Fails only while the procedure library still holds itself (a name lookup
  // that outlived its call), which keeps the stand-in mapped: a later run
  // removes the folder.
  if (DeleteFileA(m_file.c_str())) RemoveDirectoryA(m_folder.c_str());
}

}  // namespace platform
