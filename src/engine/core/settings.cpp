/*
 * Joins the fixed texts of the settings into the welcome banner, which ends in a single line
 * break.
 */
#include "engine/core/settings.h"

namespace ravo::settings {

std::string banner() {
  std::string s = "Thanks for trying out the Ravolab toolkit!\n\n";
  s += "Visit our getting started documentation at ";
  s += kDocsUrl;
  s += "\n\nVisit our ";
  s += kChatService;
  s += " channel at ";
  s += kSupportChannel;
  s += " for support or feedback.\n";
  return s;
}

}  // namespace ravo::settings
