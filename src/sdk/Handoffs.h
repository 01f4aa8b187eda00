#pragma once

namespace kelvane::detail {

/// Connects the parts of the SDK that hand work upward to the ones that take it: device
/// registration and location switches from the HTTP client, attached tags to the triggers,
/// popup and trigger messages from the message queue. The facade calls it when it is made;
/// calling it again changes nothing.
void installHandoffs();

}  // namespace kelvane::detail
