#pragma once
#include <string>

namespace tv::test {

// Voluntary context switches of this process's live threads named `name`
// (summed): how often they went to sleep, so how often something had to wake
// them. -1 when no thread has that name.
long voluntary_switches(const std::string& name);

}  // namespace tv::test
