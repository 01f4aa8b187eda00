#pragma once

// The SDK is built with hidden symbols; what is marked KELVANE_API is its public surface,
// exported from the shared library.
#define KELVANE_API __attribute__((visibility("default")))
