#pragma once

// The SDK's screens in a toolkit's window on a private Xvfb (375 × 667 points at scale 2), timed
// from a change to its pixels on the X screen (read back with XGetImage). One set of benchmarks
// for every toolkit; a toolkit's program gives the window (BenchHost) and calls
// runHostBenchmarks:
//  - BM_AppRepaint: baseline, the app's own content changes colour;
//  - BM_CardRepaint: a popup card's colour changes in an SDK main-thread task (the host surface
//    redraws its window, finds the damage, the toolkit repaints the SDK's layer);
//  - BM_IdleFrames: five seconds with the card up and nothing changing: frames drawn by the
//    SDK's layer (should be 0) and whether it still asks for frames.
// The ratio of the two repaints is printed at the end. Every wait is bounded: a wait that runs
// out ends the benchmark with an error, and a watchdog ends the process if the run outlives its
// budget (a stuck X server or event loop must not hold the machine).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/sys/ui/HostSurface.h"
#include "support/XServer.h"

namespace kelvane::bench {

/// One toolkit's window with the SDK attached.
struct BenchHost {
  virtual ~BenchHost() = default;

  std::unique_ptr<test::XServer> server;
  std::unique_ptr<test::XClient> x;
  std::shared_ptr<KelvanePopupViewController> card;
  int wx = 0, wy = 0;  // the window's position on the screen
  bool ok = false;
  std::string why;  // why not ok

  /// One turn of the toolkit's loop, never blocking for long.
  virtual void spinOnce() = 0;
  /// The surface the adapter attached.
  virtual ui::HostSurface* surface() = 0;
  /// Changes the colour of the app's own content and asks the toolkit to repaint it; returns
  /// the colour the screen should then show (0xRRGGBB).
  virtual std::uint32_t repaintApp() = 0;

  bool waitFor(const std::function<bool()>& done);
  /// The pixel at (px, py) points of the window, read back from the X server.
  std::uint32_t pixel(double px, double py);
  /// After the window was shown: waits for it on the screen showing `appColour`; sets ok.
  void waitForWindow(const char* title, std::uint32_t appColour);
  /// Presents the test card (once) and waits until it stands still on the screen.
  bool presentCard();
};

/// Runs the benchmarks against the host `makeHost` makes on first use; returns the exit status.
int runHostBenchmarks(int argc, char** argv, const char* name, std::function<BenchHost*()> makeHost);

}  // namespace kelvane::bench
