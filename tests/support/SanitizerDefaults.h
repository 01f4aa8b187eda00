#pragma once

// What the sanitizers leave out in the test programs: reports that are about uninstrumented
// libraries, not about the SDK. These are definitions: include this header in exactly one
// source file of each test program (the test support's environment does it for the suites;
// a child program the tests launch includes it itself).

// Fontconfig keeps its font caches for the life of the process; they are not leaks of ours. GTK
// 4.8's AT-SPI context leaks the key arrays it serialises states and properties with
// (g_hash_table_get_keys_as_array), in the accessibility tests.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:g_hash_table_get_keys_as_array\n";
}
// Pango matches fonts on threads of its own and hands the results over with GLib's futex-based
// locks, which ThreadSanitizer cannot see (GLib is not built with it); so does GDBus's worker
// thread with the messages it sends and receives, and libsecret with its replies. Qt's threads
// (its X event reader, its D-Bus thread) hand over to the GUI thread with Qt's own futex-based
// locks in the same way (the SDK's tasks on the GUI thread are handed over under the SDK's own
// locks), and libdbus, under Qt's accessibility bridge, with its own locks and their order.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\nrace:libpangoft2-1.0.so\nrace:libpango-1.0.so\nrace:libglib-2.0.so\n"
         "race:libgio-2.0.so\nrace:libsecret-1.so\n"
         "race:libQt6Core.so\nrace:libQt6XcbQpa.so\nrace:libQt6DBus.so\nrace:libdbus-1.so\ndeadlock:libdbus-1.so\n";
}
