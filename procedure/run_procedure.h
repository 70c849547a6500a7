// The procedure body: one call, from its parameters to its done status.
#ifndef MAILQUARRY_PROCEDURE_RUN_PROCEDURE_H
#define MAILQUARRY_PROCEDURE_RUN_PROCEDURE_H

#include "platform/ods.h"

// Runs one call; true when the command ended normally, false when a failure
// was reported. Failures inside the body are raised: a parameter or login
// failure as a CText holding the message, anything else as whatever
// exception arose; both are reported here. Never lets an exception out.
bool RunProcedure(SRV_PROC* srvproc);

#endif
