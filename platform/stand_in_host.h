// The stand-in host library (opends60, host/opends60.cpp) that the procedure
// library binds to when mailquarry-exec loads it. One implementation per
// platform.
#ifndef MAILQUARRY_PLATFORM_STAND_IN_HOST_H
#define MAILQUARRY_PLATFORM_STAND_IN_HOST_H

#include <string>

namespace platform {

// Makes the stand-in the host library of this process for as long as it
// lives; construct it before the procedure library is loaded. Throws
// std::runtime_error with the reason when it cannot.
//
// On Windows the stand-in travels inside the program as a resource: it is
// written to a folder of its own under the user's temporary folder and
// loaded from there, so that the procedure library's import of opends60.dll
// binds to it. No opends60.dll has to sit beside the program, where it could
// be mistaken for the database server's own, or copied over it. Elsewhere
// the procedure library finds libopends60.so beside itself, and this does
// nothing.
class StandInHost {
 public:
  StandInHost();
  ~StandInHost();
  StandInHost(const StandInHost&) = delete;
  StandInHost& operator=(const StandInHost&) = delete;

 private:
  void* m_library = nullptr;
  std::string m_folder;
  std::string m_file;
};

}  // namespace platform

#endif
