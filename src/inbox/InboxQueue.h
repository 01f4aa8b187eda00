#pragma once

#include "kelvane/platform/Executor.h"

namespace kelvane::inbox {

/// The queue the inbox list reads its messages on: a thread of its own, started when a list
/// first loads, so that opening the inbox never waits behind the background queue's work (a
/// chain of trigger firings can keep that busy for seconds). The rows a list lets go of are
/// freed there too. Lives for the process.
platform::ThreadExecutor& readQueue();

}  // namespace kelvane::inbox
