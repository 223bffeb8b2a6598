// The levelled logging facility (glog), set up from its command-line options.
//
// glog is initialised once per process; every run sets the flags anew, so tests can run many
// updates in one process. The driver's own messages never go through the log.
#pragma once

#include "driver/options.h"

namespace zel::driver {

void configureLogging(const LogOptions& options);

}  // namespace zel::driver
