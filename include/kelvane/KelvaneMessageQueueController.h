#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kelvane/Export.h"
#include "kelvane/Types.h"
#include "kelvane/platform/Platform.h"

namespace kelvane {

/// What a background fetch achieved, passed to the fetch-completion handler.
using BackgroundFetchResult = platform::BackgroundFetchResult;

class KelvaneMessageQueueController;

/// Told of every message the real-time message queue delivers, before the SDK acts on it.
/// Called on the consumer's connection thread.
class KELVANE_API KelvaneMessageQueueControllerDelegate {
 public:
  virtual ~KelvaneMessageQueueControllerDelegate() = default;
  virtual void receivedNotification(const Dictionary& message) {}
};

/// The real-time message-queue consumer. Each registered device owns a durable queue on the
/// backend's message broker (AMQP 0-9-1 over TLS with a client certificate); the backend
/// publishes the device's messages there. A start opens a consumption window of ten seconds:
/// one connection, on a thread of its own, that acts on every waiting message (a local
/// notification, an inbox entry, a popup or a trigger for later) and acknowledges it only
/// once acted on, so a message is never lost to a closing window or a dying process. Where no
/// push service announces new messages (a desktop), the consumer also listens continuously while
/// the app is active (listenWhileActive()).
///
/// start, closeConnection and the window's close run on the main thread; messages are acted
/// on on the connection thread.
class KELVANE_API KelvaneMessageQueueController {
 public:
  using FetchCompletion = std::function<void(BackgroundFetchResult)>;

  static KelvaneMessageQueueController& sharedInstance();
  /// Declares the device's queue and its binding on the broker, on a short connection of its
  /// own. Called when the device registration succeeds; does nothing without a device id.
  static void createQueue();
  /// Opens a consumption window, or joins the one that is open. Every completion given while
  /// a window is open is called, once, with NewData when that window closes.
  void startMessageQueueControllerWithFetchCompletionHandler(FetchCompletion completion);
  /// Acts on one message: a local notification ("push"), an inbox entry ("inbox"), a popup
  /// ("popup"), or, with a trigger type, a trigger kept for later.
  void processNotification(const Dictionary& message);
  /// Ends the open window now (also when the app is about to resign active), and stops
  /// listening.
  void closeConnection();
  /// Listens continuously until closeConnection() (the app resigning active): the window's
  /// connection stays open past its ten seconds, with AMQP heartbeats, so a message the backend
  /// publishes while the app is in front is acted on at once; a connection that fails is tried
  /// again with a back-off (4 s, doubling up to a minute). A window's completions are still
  /// called ten seconds after its start. The SDK calls it on activation where the platform has no
  /// push service to announce new messages (Application::deliversRemoteNotifications(), false on
  /// the Linux defaults).
  void listenWhileActive();
  /// Whether the consumer listens (from listenWhileActive() until closeConnection()).
  bool isListening() const;
  /// The configuration's "apiKey".
  std::string apiKeyString();
  /// Whether a window's close is pending.
  bool isClosingConnection() const;

  /// The delegate is not owned; it is dropped when the host releases it.
  void setDelegate(std::weak_ptr<KelvaneMessageQueueControllerDelegate> d);
  std::shared_ptr<KelvaneMessageQueueControllerDelegate> delegate() const;

  KelvaneMessageQueueController(const KelvaneMessageQueueController&) = delete;
  KelvaneMessageQueueController& operator=(const KelvaneMessageQueueController&) = delete;

 private:
  KelvaneMessageQueueController();
  struct KELVANE_LOCAL Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
