#pragma once

// A stand-in for the Kelvane backend that serves HTTPS on 127.0.0.1 only.
// It answers the device, contact, push token, location and tag endpoints,
// records every request it sees, and can be told to answer the next (or
// every) request to a path with a canned response: an error status, a
// non-JSON body, a delay, or a dropped connection.
//
// TLS uses a throwaway CA made when the backend is constructed; its
// certificate is written as PEM to caCertPath() so a client can trust it.
//
// All public members are thread-safe. start()/stop() may be called again
// after each other; a restarted backend keeps its CA and, when the port is
// still free, its port.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::tools {

class MessageCourier;

struct RecordedRequest {
  std::string method;                          // "POST", "PATCH", "DELETE"...
  std::string path;                            // e.g. "/devices"
  std::map<std::string, std::string> headers;  // names as received
  std::string body;                            // raw body
  nlohmann::json json;                         // parsed body, or null when not JSON

  // Case-insensitive header lookup; empty when the header is absent.
  std::string header(const std::string& name) const;
  // {"method","path","headers","body","json"}
  nlohmann::json toJson() const;
};

// One canned answer. Build it with the factories, optionally chained with
// after(), e.g. ScriptedResponse::drop().after(std::chrono::seconds(2)).
struct ScriptedResponse {
  enum class Kind { Json, Raw, Status, Drop } kind = Kind::Json;
  int status = 200;
  std::string body;  // sent as is (Json: already serialized)
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering or dropping
  std::string location;                // sent as the Location header when set

  static ScriptedResponse json(nlohmann::json body, int status = 200);
  static ScriptedResponse raw(std::string body, int status = 200, std::string contentType = "text/plain");
  // A bare HTTP status, with an optional plain-text body.
  static ScriptedResponse httpStatus(int status, std::string body = {});
  // Closes the connection without sending a single byte of response, so the
  // client sees a transport error. Clients such as curl silently resend a
  // request whose reused keep-alive connection died before any answer, so on
  // a reused connection the backend closes it without recording the request
  // or using up the script; the resent request, on a fresh connection, is
  // recorded and dropped. One dropped attempt thus records one request.
  static ScriptedResponse drop();
  // A redirect (301, 302, 307...) to `location`, with an empty body.
  static ScriptedResponse redirect(int status, std::string location);

  ScriptedResponse& after(std::chrono::milliseconds d);

  // Same fields as the body of POST /_control/script:
  // {"kind": "json"|"raw"|"status"|"drop", "status", "body", "content_type", "delay_ms"}.
  // Throws std::invalid_argument on a bad description.
  static ScriptedResponse fromJson(const nlohmann::json& description);
};

struct AcceptedTag {
  std::string method;  // "POST" = attach, "DELETE" = remove
  nlohmann::json tag;
};

// Declared outside the class so that it can serve as a default argument.
struct ReferenceBackendOptions {
  std::string apiKey = "test-api-key";
  std::vector<std::string> features = {"location"};
  std::string certDir;  // where ca.pem goes; empty: a fresh temp dir, removed on destruction
};

class ReferenceBackend {
 public:
  using Options = ReferenceBackendOptions;

  explicit ReferenceBackend(Options o = {});
  ~ReferenceBackend();  // stops
  ReferenceBackend(const ReferenceBackend&) = delete;
  ReferenceBackend& operator=(const ReferenceBackend&) = delete;

  void start();  // binds 127.0.0.1 (a free port), returns once listening; throws on failure
  void stop();   // prompt: wakes delayed answers and closes open connections
  bool running() const;

  int port() const;             // 0 while stopped
  std::string baseUrl() const;  // "https://127.0.0.1:<port>/"
  std::string caCertPath() const;
  std::string certDir() const;

  // Requests in arrival order; requests to /_control/ are not recorded.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  void clearRequests();
  // Waits until at least `count` requests to `path` (any path when empty)
  // have been recorded. A request counts once it is recorded, which happens
  // before it is answered; for default answers any state change it makes
  // (accepted tags) is already visible then.
  bool waitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) const;

  // Answers the next request to `path` with `r` (FIFO per path, used once).
  // Queued answers take precedence over scriptAlways().
  void script(const std::string& path, ScriptedResponse r);
  // Answers every request to `path` with `r` until reset with nullopt.
  void scriptAlways(const std::string& path, std::optional<ScriptedResponse> r);

  void setFeatures(std::vector<std::string> f);
  std::vector<std::string> features() const;
  void setApiKey(std::string k);

  std::vector<AcceptedTag> acceptedTags() const;  // in the order accepted
  void clearAcceptedTags();
  // Clears recorded requests, accepted tags and all scripts (as POST /_control/reset).
  void reset();

  // The message desk: publishing to a device's queue on the broker, and the pushes sent
  // (MessageCourier.h; its routes are under /_control/ too).
  MessageCourier& messages();

  // The identifiers this backend hands out; deterministic, so tests can
  // predict them.
  static std::string udidFor(const std::string& deviceIdentifier);
  static std::string anonymousUcidFor(const std::string& deviceIdentifier);
  static std::string knownUcidFor(const std::string& hostContactId);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::tools
