#pragma once

// Symbols of the SDK are hidden unless marked with KELVANE_API.
#if defined(KELVANE_BUILDING_LIBRARY) || defined(KELVANE_SHARED)
#define KELVANE_API __attribute__((visibility("default")))
#else
#define KELVANE_API
#endif
