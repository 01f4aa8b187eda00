#pragma once

#include <string>

/// Stores a few inbox messages, presents the inbox on the app's window and drives it with taps
/// and swipes, writing a PNG of each screen into a folder it names at the end.
void runInboxDemo(const std::string& bundleDirectory, const std::string& contactId);
