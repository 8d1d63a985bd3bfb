#pragma once
// The breakable mutex lives in platform/; this name stays for the PCM bridge's
// header until that header moves with the sample path.
#include "platform/breakable_mutex.hpp"

namespace tv::audio {
using platform::BreakableMutex;
}  // namespace tv::audio
