#pragma once

// The SDK is built with hidden symbols; what is marked KELVANE_API is its public surface,
// exported from the shared library.
#define KELVANE_API __attribute__((visibility("default")))
// For the private parts of an exported class (its Impl): a class nested in an exported class
// would otherwise be exported with it.
#define KELVANE_LOCAL __attribute__((visibility("hidden")))
