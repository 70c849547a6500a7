#include "platform/stand_in_host.h"

namespace platform {

// libmailquarry.so names libopends60.so, which the build puts beside it and
// its run path ($ORIGIN) finds.
StandInHost::StandInHost() {}

StandInHost::~StandInHost() {}

}  // namespace platform
