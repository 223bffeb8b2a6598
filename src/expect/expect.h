// The expect engine: sessions over byte streams (Session, spawn), expectations (expect,
// expectSwitchCase), batches (expectBatch with SendStep, ExpectStep, CasesStep) and their
// outcomes (Status, Tag, TimeoutError). Include this header to use the engine.
#pragma once

#include "expect/batch.h"     // IWYU pragma: export
#include "expect/expecter.h"  // IWYU pragma: export
#include "expect/session.h"   // IWYU pragma: export
#include "expect/status.h"    // IWYU pragma: export
