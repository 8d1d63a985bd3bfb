#pragma once
#include <string>
#include <vector>

namespace tv::test {

// Standard output of a tool found on PATH, started without a shell; empty when
// it cannot be started.
std::string run_tool(std::vector<std::string> args);

}  // namespace tv::test
