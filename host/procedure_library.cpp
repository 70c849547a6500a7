/*
 * Loads the procedure library on construction, resolves its two entry points and unloads it on
 * destruction, so one object owns one loaded library. Execute runs the procedure for a Call, with
 * Begin before the call and End after it.
 */
#include "host/procedure_library.h"

#include <stdexcept>

#include "platform/library.h"

namespace host {

ProcedureLibrary::ProcedureLibrary(const std::string& path) {
  std::string error;
  m_library = platform::OpenLibrary(path, &error);
  if (m_library == nullptr) throw std::runtime_error("cannot load " + path + ": " + error);
  m_procedure = reinterpret_cast<ProcedureFn>(platform::FindExport(m_library, "mailquarry"));
  m_version = reinterpret_cast<VersionFn>(platform::FindExport(m_library, "__GetXpVersion"));
  if (m_procedure == nullptr || m_version == nullptr) {
    // A constructor that throws never runs the destructor, so the library is closed here before
    // throwing.
    platform::CloseLibrary(m_library);
    throw std::runtime_error(path + " does not export mailquarry and __GetXpVersion");
  }
}

ProcedureLibrary::~ProcedureLibrary() { platform::CloseLibrary(m_library); }

uint32_t ProcedureLibrary::XpVersion() const { return m_version(); }

// The procedure's return value is passed back after End runs.
int ProcedureLibrary::Execute(Call& call) const {
  call.Begin();
  const int value = m_procedure(call.Handle());
  call.End();
  return value;
}

std::string ProcedureLibrary::DefaultPath() {
  return platform::ProgramFolder() + platform::kProcedureLibraryName;
}

}  // namespace host
