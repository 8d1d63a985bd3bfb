#pragma once
#include <string>
#include <string_view>

namespace tv::platform {

// Names the calling thread. The system keeps at most 15 characters, so longer
// names are cut there; the full name is what logs use.
void set_current_thread_name(std::string_view name) noexcept;

// The name the system holds for the calling thread (at most 15 characters).
std::string current_thread_name();

// The form of `name` that the system keeps (first 15 characters).
std::string system_thread_name(std::string_view name);

}  // namespace tv::platform
