// Package settings: fixed texts and addresses that the system shows or uses.
#pragma once

#include <string>

namespace ravo::settings {

inline constexpr const char* kVersion = "1.2.4";
inline constexpr const char* kDocsUrl = "https://docs.ravolab.example/getting-started";
inline constexpr const char* kChatService = "community chat";
inline constexpr const char* kSupportChannel = "https://ravolab-community.example/support";

// The welcome banner of an interactive start-up (the print adds one more line break).
std::string banner();

}  // namespace ravo::settings
