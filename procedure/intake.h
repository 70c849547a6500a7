// The intake of the five parameters.
#ifndef MAILQUARRY_PROCEDURE_INTAKE_H
#define MAILQUARRY_PROCEDURE_INTAKE_H

#include <cstdint>

#include "platform/ods.h"
#include "platform/text.h"

// Parameters 1 to 4 (texts) and 5 (the message number): whole, through the
// host's srv_paraminfo when `paramInfo` is not null and the host describes
// the parameter, otherwise through the legacy operations. A value that
// cannot be taken is raised as the text of its parameter message.
bool GetStringParam(CText& text, int param, SRV_PROC* srvproc, SrvParamInfoFn paramInfo);
bool GetIntParam(int32_t& value, int param, SRV_PROC* srvproc, SrvParamInfoFn paramInfo);

#endif
