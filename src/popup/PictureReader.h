#pragma once

// Pictures of cards and picture popups: where they may come from, and the threads they are
// read on.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "kelvane/Types.h"

namespace kelvane::detail {

/// The idle registry's kind of picture reads.
inline constexpr const char* kPictureIdleKind = "pictures";
/// The largest picture file taken from the app's bundle.
inline constexpr std::size_t kMaxBundlePictureBytes = 16u * 1024u * 1024u;

/// What reading a picture's URL came to.
struct PictureRead {
  enum class Outcome {
    Content,      // the bytes below
    ErrorStatus,  // the server answered with an error: there is no picture to wait for
    Nothing,      // not read: refused, unreachable, too slow, too large or called off
  };
  Outcome outcome = Outcome::Nothing;
  Bytes content;
};

/// Raised by whoever asked for a read when its result is no longer wanted (its view went away).
using PictureCancel = std::shared_ptr<std::atomic<bool>>;

/// Reads a picture on the calling thread. Only https URLs (through the platform's URL loader)
/// and file URLs naming a regular file of at most kMaxBundlePictureBytes inside the app's
/// bundle are read; anything else reads as nothing, without a request.
PictureRead readPictureNow(const std::string& url, const std::function<bool()>& cancelled);

/// Reads a picture on the picture threads (a few of their own: a slow server keeps nothing
/// else waiting, and nothing else keeps a picture waiting), then calls `done` there, unless
/// `cancel` was raised by then. A read whose cancel is raised ends early.
void readPicture(const std::string& url, PictureCancel cancel, std::function<void(PictureRead)> done);

}  // namespace kelvane::detail
