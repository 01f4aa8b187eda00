#include "reference_backend/ReferenceBackend.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "reference_backend/LoopbackTls.h"
#include "reference_backend/MessageCourier.h"

namespace kelvane::tools {
namespace {

using Json = nlohmann::json;

// The only address bound, and the host baseUrl reports.
constexpr const char* kHost = "127.0.0.1";
// So at most 32 connections are served at once; another accepted connection waits in the pool's
// queue until a worker frees up.
constexpr int kWorkerThreads = 32;  // each open keep-alive connection holds one

// Invalid UTF-8 in strings is replaced rather than thrown on, so echoing a client's bytes cannot
// fail serialization.
std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Folds case byte by byte; strings of different lengths never match.
bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// First 8 bytes of SHA-256 as 16 lowercase hex digits.
std::string shortHash(const std::string& s) {
  // SHA-256 fills 32 bytes, but only the first 8 are encoded below.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr)) {
    throw std::runtime_error("sha256 failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 8; ++i) {
    // High nibble first, then low, e.g. byte 0xa5 gives "a5".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

// Accepts exactly "ucid-" plus 16 lowercase hex digits (21 characters), the shape the ucid
// functions produce; an uppercase A-F fails.
bool isBackendUcid(const std::string& id) {
  if (id.size() != 5 + 16 || id.compare(0, 5, "ucid-") != 0) return false;
  for (size_t i = 5; i < id.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(id[i])) || std::isupper(static_cast<unsigned char>(id[i]))) {
      return false;
    }
  }
  return true;
}

// A missing key, a non-string value and "" all give false.
bool isNonEmptyString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Sockets of the TLS connections that are open right now. A connection is
// added when its handshake starts and removed when httplib frees its SSL
// object, which it does before closing the socket, so every fd in the set is
// still ours. stop() shuts them all down, which wakes workers that would
// otherwise sit in httplib's keep-alive wait for seconds.
class ConnectionRegistry {
 public:
  // Once closeAll() has run, a connection whose handshake starts late is shut down at once instead
  // of tracked, so none slips past stop().
  void add(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) {
      ::shutdown(fd, SHUT_RDWR);
    } else {
      fds_.insert(fd);
    }
  }
  // Called from freeConnectionTag when httplib frees the connection's SSL object.
  void remove(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    fds_.erase(fd);
  }
  // Uses shutdown rather than close, so the fds stay valid for httplib. closing_ stays set until
  // reopen().
  void closeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Called by stop() after the listener joined, resetting the registry for the next start().
  void reopen() {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = false;
    fds_.clear();
  }

 private:
  std::mutex mu_;
  std::set<int> fds_;
  // True between closeAll() and reopen().
  bool closing_ = false;
};

// Stored in the SSL object's ex_data and deleted by freeConnectionTag when that SSL is freed.
struct ConnectionTag {
  ConnectionRegistry* registry;
  int fd;
  unsigned requests = 0;  // touched only by the worker thread serving the connection
};

// OpenSSL calls this when any SSL is freed, including ones that never got a tag, hence the null
// check.
void freeConnectionTag(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (auto* tag = static_cast<ConnectionTag*>(ptr)) {
    tag->registry->remove(tag->fd);
    delete tag;
  }
}

// Allocated once, on first call, for the whole process.
int connectionTagIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeConnectionTag);
  return index;
}

// Slot in the SSL_CTX that holds the ConnectionRegistry; it has no free callback because Impl owns
// the registry.
int registryIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Runs on every TLS state change but acts only when a handshake starts; a renegotiation finds the
// tag already set.
void onTlsInfo(const SSL* constSsl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  SSL* ssl = const_cast<SSL*>(constSsl);
  if (SSL_get_ex_data(ssl, connectionTagIndex())) return;  // already tracked
  // A context without a registry, or an SSL without an fd, is skipped and its connection is not
  // tracked.
  auto* registry = static_cast<ConnectionRegistry*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), registryIndex()));
  const int fd = SSL_get_fd(ssl);
  if (!registry || fd < 0) return;
  auto* tag = new ConnectionTag{registry, fd};
  // If the tag cannot be stored it is freed and the fd never enters the registry, so every
  // registered fd has a tag that will remove it.
  if (!SSL_set_ex_data(ssl, connectionTagIndex(), tag)) {
    delete tag;
    return;
  }
  registry->add(fd);
}

// Null for a request without TLS or on an untracked connection.
ConnectionTag* connectionOf(const httplib::Request& q) {
  return q.ssl ? static_cast<ConnectionTag*>(SSL_get_ex_data(q.ssl, connectionTagIndex())) : nullptr;
}

// Closes the connection under httplib's feet: the client gets no answer, and
// httplib's own attempt to write one fails harmlessly (SIGPIPE is blocked).
void cutConnection(const httplib::Request& q) {
  // shutdown rather than close keeps the fd valid, so httplib still closes it itself.
  const int fd = q.ssl ? SSL_get_fd(q.ssl) : -1;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The backend's own answer, before handle() copies it into the httplib response.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

Reply jsonReply(const Json& body, int status = 200) { return {status, dumpJson(body), "application/json"}; }
// Error replies keep HTTP status 200 and carry the code only in the body, e.g. errorReply(401,
// "Invalid API key") sends status 200 with {"code":401,"error":"Invalid API key"}.
Reply errorReply(int code, const std::string& message) { return jsonReply({{"code", code}, {"error", message}}); }

// Checks one tag object; returns an error message or "" when it is usable.
std::string tagProblem(const Json& tag) {
  if (!tag.is_object()) return "Tag is not an object";
  for (const char* key : {"unique_contact_id", "category", "name"}) {
    if (!isNonEmptyString(tag, key)) return std::string("Tag needs a non-empty ") + key;
  }
  // These two may have any type except null.
  for (const char* key : {"operation", "timestamp"}) {
    auto it = tag.find(key);
    if (it == tag.end() || it->is_null()) return std::string("Tag needs ") + key;
  }
  auto value = tag.find("value");
  // value is optional, but when present it must be numeric; an explicit null counts as present and
  // fails.
  if (value != tag.end() && !value->is_number()) return "Tag value must be a number";
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

std::string RecordedRequest::header(const std::string& name) const {
  // Returns the value of the first key that matches ignoring case, or "" when none does.
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

nlohmann::json RecordedRequest::toJson() const {
  return {{"method", method}, {"path", path}, {"headers", headers}, {"body", body}, {"json", json}};
}

// The body is serialized here once, so later changes to the caller's JSON do not affect the reply.
ScriptedResponse ScriptedResponse::json(nlohmann::json body, int status) {
  ScriptedResponse r;
  r.kind = Kind::Json;
  r.status = status;
  r.body = dumpJson(body);
  return r;
}

ScriptedResponse ScriptedResponse::raw(std::string body, int status, std::string contentType) {
  ScriptedResponse r;
  r.kind = Kind::Raw;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// Built through raw with the given body, then relabelled as Status.
ScriptedResponse ScriptedResponse::httpStatus(int status, std::string body) {
  ScriptedResponse r = raw(std::move(body), status);
  r.kind = Kind::Status;
  return r;
}

// A Status response with a Location; handle() sets the header only when location is non-empty.
ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
  ScriptedResponse r = httpStatus(status);
  r.location = std::move(location);
  return r;
}

// A drop carries no status or body; handle() cuts the connection instead.
ScriptedResponse ScriptedResponse::drop() {
  ScriptedResponse r;
  r.kind = Kind::Drop;
  return r;
}

// Returns *this so it chains on a built response, e.g.
// ScriptedResponse::drop().after(std::chrono::milliseconds(500)).
ScriptedResponse& ScriptedResponse::after(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

// Defaults are kind json, status 200 and no delay. Throws invalid_argument for a status outside
// 100..599, a negative delay or an unknown kind; a field of the wrong type throws from value().
ScriptedResponse ScriptedResponse::fromJson(const nlohmann::json& d) {
  if (!d.is_object()) throw std::invalid_argument("script must be an object");
  const std::string kind = d.value("kind", "json");
  const int status = d.value("status", 200);
  const long long delayMs = d.value("delay_ms", 0LL);
  if (status < 100 || status > 599) throw std::invalid_argument("status out of range");
  if (delayMs < 0) throw std::invalid_argument("delay_ms must not be negative");

  // A string body is used verbatim, any other JSON is serialized, and a missing or null body gives
  // "".
  auto textBody = [&] {
    auto it = d.find("body");
    if (it == d.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : dumpJson(*it);
  };
  ScriptedResponse r;
  if (kind == "json") {
    // For json, a missing body becomes {}, but an explicit null body stays null.
    r = json(d.contains("body") ? d.at("body") : nlohmann::json::object(), status);
  } else if (kind == "raw") {
    r = raw(textBody(), status, d.value("content_type", "text/plain"));
  } else if (kind == "status") {
    r = httpStatus(status, textBody());
  } else if (kind == "drop") {
    r = drop();
  } else {
    throw std::invalid_argument("unknown kind: " + kind);
  }
  // Set after the kind is built, so it applies to every kind, drop included.
  r.delay = std::chrono::milliseconds(delayMs);
  return r;
}

// ---------------------------------------------------------------------------

struct ReferenceBackend::Impl {
  explicit Impl(Options o);
  ~Impl();

  void start();
  void stop();
  void handle(const httplib::Request& q, httplib::Response& r);
  void control(const httplib::Request& q, httplib::Response& r);
  Reply answer(const RecordedRequest& rq);  // mu held
  Reply registerDevice(const Json& body);
  Reply syncTags(const std::string& method, const Json& body);  // mu held
  bool waitOut(std::chrono::milliseconds delay);                // false when stopping

  std::vector<RecordedRequest> requests(const std::string* path) const;
  void script(const std::string& path, ScriptedResponse r);
  void scriptAlways(const std::string& path, std::optional<ScriptedResponse> r);
  void reset();

  // Built first of all the members, so a key or certificate failure aborts construction before
  // anything is written.
  const detail::LoopbackTls tls = detail::LoopbackTls::create();
  std::string certDir;
  // True only for a temp dir made by the constructor; the destructor then deletes it.
  bool ownsCertDir = false;
  std::string caPath;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a request was recorded, or stop() began
  std::vector<RecordedRequest> records;
  std::vector<AcceptedTag> tags;
  // One-shot scripts per exact path, used front first; a path whose deque empties is erased.
  std::map<std::string, std::deque<ScriptedResponse>> queued;
  // Scripts reused for every request on a path, consulted only when that path has no queued
  // script.
  std::map<std::string, ScriptedResponse> always;
  std::string apiKey;
  std::vector<std::string> features;
  // True only while stop() runs.
  bool stopping = false;
  // 0 while stopped; port() and running() read it.
  int port = 0;

  std::mutex lifecycle;  // serializes start() and stop()
  ConnectionRegistry connections;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  // Set by the listener thread when listen returns, whether it failed at once or after stop().
  std::atomic<bool> listenerDone{false};
  // Port of the previous run, tried first so a restart keeps the same base URL.
  int lastPort = 0;

  // The courier reads the key under mu at each publish, so a new key applies to the next message.
  MessageCourier courier{[this] {
    std::lock_guard<std::mutex> lock(mu);
    return apiKey;
  }};
};

// Without a certDir, a private directory is made with mkdtemp; otherwise the given one is created
// if missing. Either way ca.pem is written atomically, so clients can read it as soon as
// construction returns.
ReferenceBackend::Impl::Impl(Options o)
    : certDir(std::move(o.certDir)), apiKey(std::move(o.apiKey)), features(std::move(o.features)) {
  namespace fs = std::filesystem;
  if (certDir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "kelvane-backend-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temp dir");
    certDir = pattern;
    ownsCertDir = true;
  } else {
    fs::create_directories(certDir);
  }
  caPath = (fs::path(certDir) / "ca.pem").string();
  detail::writeFileAtomically(caPath, tls.caPem());
}

// Stops first, so no worker is running while the temp dir is removed; removal errors are ignored.
ReferenceBackend::Impl::~Impl() {
  stop();
  if (ownsCertDir) {
    std::error_code ignored;
    std::filesystem::remove_all(certDir, ignored);
  }
}

// Does nothing while already running. server is assigned only at the end under the lifecycle lock,
// so a concurrent stop() never sees a half-built server.
void ReferenceBackend::Impl::start() {
  std::lock_guard<std::mutex> life(lifecycle);
  if (server) return;

  auto svr = std::make_unique<httplib::SSLServer>(tls.serverCert.get(), tls.serverKey.get());
  if (!svr->is_valid()) throw std::runtime_error("reference backend: TLS server setup failed");
  SSL_CTX* ctx = svr->ssl_context();
  // Allocates the tag index before any handshake can call onTlsInfo.
  connectionTagIndex();
  // Lets onTlsInfo find this Impl's registry from any SSL made by this context.
  SSL_CTX_set_ex_data(ctx, registryIndex(), &connections);
  SSL_CTX_set_info_callback(ctx, onTlsInfo);

  // Without TCP_NODELAY every answer stalls ~40 ms on a delayed ACK.
  svr->set_tcp_nodelay(true);
  // Lets a keep-alive connection serve practically any number of requests.
  svr->set_keep_alive_max_count(100000);
  // httplib calls this factory to make its worker pool.
  svr->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  const httplib::Server::Handler handler = [this](const httplib::Request& q, httplib::Response& r) { handle(q, r); };
  // Every path of these methods reaches handle(), which does its own routing.
  svr->Get(".*", handler)
      .Post(".*", handler)
      .Put(".*", handler)
      .Patch(".*", handler)
      .Delete(".*", handler)
      .Options(".*", handler);

  int bound = -1;
  // Rebinding the last port can fail if it is taken; any free port is used then.
  if (lastPort > 0 && svr->bind_to_port(kHost, lastPort)) bound = lastPort;
  if (bound <= 0) bound = svr->bind_to_any_port(kHost);
  if (bound <= 0) throw std::runtime_error("reference backend: cannot bind 127.0.0.1");

  // Reset before the thread starts, so the wait below sees only this run's value.
  listenerDone = false;
  listener = std::thread([this, s = svr.get()] {
    // Workers inherit this mask. Writing to a connection that the peer (or a
    // scripted drop) closed must fail with EPIPE, not kill the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    s->listen_after_bind();
    listenerDone = true;
  });
  // The socket already accepts connections; wait for the accept loop too,
  // since httplib's stop() is a no-op before it runs.
  while (!svr->is_running() && !listenerDone) std::this_thread::yield();
  // listenerDone before is_running means the accept loop ended at once.
  if (listenerDone) {
    listener.join();
    throw std::runtime_error("reference backend: listen failed");
  }

  // Published only once the accept loop runs, so stop() always has a running server to stop.
  server = std::move(svr);
  lastPort = bound;
  // port is set last, under mu, so running() turns true only once connections are being served.
  std::lock_guard<std::mutex> lock(mu);
  port = bound;
}

// The order is: set stopping and wake delayed answers, stop accepting, shut every open socket to
// end keep-alive waits, then join the listener. The registry is reopened and stopping cleared only
// after that, so no worker still running sees stopping go back to false.
void ReferenceBackend::Impl::stop() {
  std::lock_guard<std::mutex> life(lifecycle);
  if (!server) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  changed.notify_all();  // wakes delayed answers
  server->stop();        // no more connections
  connections.closeAll();
  listener.join();  // httplib joins its workers before listen returns
  server.reset();
  connections.reopen();
  std::lock_guard<std::mutex> lock(mu);
  stopping = false;
  // From here running() reports false and baseUrl() uses port 0.
  port = 0;
}

// Waits up to delay but wakes early when stop() sets stopping; a zero or negative delay does not
// wait. A false result tells the caller to cut the connection.
bool ReferenceBackend::Impl::waitOut(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mu);
  if (delay.count() > 0) changed.wait_for(lock, delay, [this] { return stopping; });
  return !stopping;
}

void ReferenceBackend::Impl::handle(const httplib::Request& q, httplib::Response& r) {
  // A client that loses a reused keep-alive connection before any byte of
  // the answer arrives may resend the request on a new connection, and curl
  // does so silently. So a drop is only carried out on a connection's first
  // request; on a reused connection the connection is closed without
  // recording the request or using up the script, and the resent request
  // (on a fresh connection) gets the drop.
  ConnectionTag* connection = connectionOf(q);
  // Counted before routing, so a control request also uses up a connection's first request.
  const bool reusedConnection = connection && ++connection->requests > 1;

  // Control routes are never recorded and ignore scripts.
  if (q.path.rfind("/_control/", 0) == 0) return control(q, r);

  RecordedRequest rq;
  rq.method = q.method;
  rq.path = q.path;
  for (const auto& [name, value] : q.headers) {
    // httplib adds the socket addresses as pseudo headers
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    // Repeated headers are joined, e.g. two Accept headers "a" and "b" are recorded as "a, b".
    auto [it, fresh] = rq.headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  rq.body = q.body;
  // A body that is not JSON is recorded with json null instead of throwing.
  rq.json = Json::parse(q.body, nullptr, false);
  if (rq.json.is_discarded()) rq.json = nullptr;

  std::optional<ScriptedResponse> scripted;
  Reply reply;
  {
    // Choosing, recording and consuming a script share one lock, so two concurrent requests never
    // take the same one-shot script.
    std::lock_guard<std::mutex> lock(mu);
    auto queue = queued.find(q.path);
    auto fallback = always.find(q.path);
    // A queued script wins over an always script for the same path.
    const ScriptedResponse* next = queue != queued.end()      ? &queue->second.front()
                                   : fallback != always.end() ? &fallback->second
                                                              : nullptr;
    // Returns before recording, so waitForRequests does not count this attempt and the drop script
    // is kept for the resent request.
    if (next && next->kind == ScriptedResponse::Kind::Drop && reusedConnection) {
      cutConnection(q);
      return;
    }
    records.push_back(std::move(rq));
    if (queue != queued.end()) {
      scripted = std::move(queue->second.front());
      queue->second.pop_front();
      if (queue->second.empty()) queued.erase(queue);
    } else if (next) {
      scripted = *next;
    } else {
      // Built-in answers run under mu because answer() reads apiKey and features and syncTags
      // appends to tags.
      reply = answer(records.back());
    }
  }
  // Notified after releasing mu; wakes waitForRequests callers.
  changed.notify_all();

  if (scripted) {
    // The delay runs without mu, so other requests go on meanwhile; a stop during the wait cuts
    // the connection instead of answering.
    if (!waitOut(scripted->delay) || scripted->kind == ScriptedResponse::Kind::Drop) {
      cutConnection(q);
      return;
    }
    reply = {scripted->status, scripted->body, scripted->contentType};
    if (!scripted->location.empty()) r.set_header("Location", scripted->location);
  }
  r.status = reply.status;
  // With an empty body no content is set, so no Content-Type is added.
  if (!reply.body.empty()) r.set_content(reply.body, reply.contentType.c_str());
}

// Serves only six method-and-path pairs; any other gets a real 404 status. Each served route needs
// a JSON object body whose api_key string equals the current key.
Reply ReferenceBackend::Impl::answer(const RecordedRequest& rq) {
  const std::string route = rq.method + " " + rq.path;
  static const std::set<std::string> routes = {
      "POST /devices",          "PATCH /contacts",    "POST /devices/push_token",
      "POST /devices/location", "POST /contact_tags", "DELETE /contact_tags"};
  if (!routes.count(route)) return jsonReply({{"code", 404}, {"error", "Not found"}}, 404);

  const Json& body = rq.json;
  if (!body.is_object()) return errorReply(400, "Malformed request");
  auto key = body.find("api_key");
  if (key == body.end() || !key->is_string() || *key != apiKey) {
    return errorReply(401, "Invalid API key");
  }

  if (route == "POST /devices") return registerDevice(body);
  // Accepts any contact update without checking its fields.
  if (route == "PATCH /contacts") return jsonReply({{"code", 100}, {"message", "Contact updated"}});
  if (route == "POST /devices/push_token") {
    if (!isNonEmptyString(body, "unique_device_id") || !isNonEmptyString(body, "push_token")) {
      return errorReply(400, "Missing unique_device_id or push_token");
    }
    return jsonReply({{"code", 100}, {"message", "Push token updated"}});
  }
  // Enabled only when features contains "location"; otherwise the reply is a 200 body without a
  // code.
  if (route == "POST /devices/location") {
    for (const auto& f : features) {
      if (f == "location") return jsonReply({{"code", 100}, {"message", "Location updated"}});
    }
    return jsonReply({{"message", "feature not enabled"}});
  }
  // Only POST and DELETE /contact_tags reach here; the method is kept with each stored tag.
  return syncTags(rq.method, body);
}

// Ids are derived by hashing, so the same device identifier always gets the same udid. A contact
// id already shaped like a backend ucid, such as one this backend returned, is ignored and the
// device stays anonymous; any other non-empty id yields a known contact.
Reply ReferenceBackend::Impl::registerDevice(const Json& body) {
  auto device = body.find("device");
  if (device == body.end() || !device->is_object() || !isNonEmptyString(*device, "device_identifier")) {
    return errorReply(400, "Missing device");
  }
  const auto& deviceId = device->at("device_identifier").get_ref<const std::string&>();

  std::string ucid = ReferenceBackend::anonymousUcidFor(deviceId);
  std::string contactType = "anonymous";
  auto contact = body.find("contact");
  if (contact != body.end() && contact->is_object() && isNonEmptyString(*contact, "unique_contact_id")) {
    const auto& hostId = contact->at("unique_contact_id").get_ref<const std::string&>();
    if (!isBackendUcid(hostId)) {
      ucid = ReferenceBackend::knownUcidFor(hostId);
      contactType = "known";
    }
  }
  return jsonReply({{"code", 100},
                    {"udid", ReferenceBackend::udidFor(deviceId)},
                    {"ucid", ucid},
                    {"contact_type", contactType},
                    {"features", features}});
}

// The body needs exactly one of tag and events. events is a JSON-encoded string holding a
// non-empty array. Every tag is checked before any is stored, so a batch with one bad tag stores
// none.
Reply ReferenceBackend::Impl::syncTags(const std::string& method, const Json& body) {
  auto tag = body.find("tag");
  auto events = body.find("events");
  // Equal absence tests mean both are missing or both are present, and either case is rejected.
  if ((tag == body.end()) == (events == body.end())) {
    return errorReply(400, "Expected either tag or events");
  }
  Json batch = Json::array();
  if (tag != body.end()) {
    batch.push_back(*tag);
  } else {
    if (!events->is_string()) return errorReply(400, "events must be a JSON string");
    // Parses without exceptions: bad text gives a discarded value, which is not an array and is
    // rejected below.
    batch = Json::parse(events->get_ref<const std::string&>(), nullptr, false);
    if (!batch.is_array()) return errorReply(400, "events is not a JSON array");
    if (batch.empty()) return errorReply(400, "events is empty");
  }
  for (const auto& t : batch) {
    if (auto problem = tagProblem(t); !problem.empty()) return errorReply(400, problem);
  }
  for (auto& t : batch) tags.push_back({method, std::move(t)});
  return jsonReply({{"code", 100}, {"message", "Tags synced"}, {"count", batch.size()}});
}

// The courier's routes are tried first, so a path it owns never reaches the checks below. Any
// exception, including JSON parse and at() failures, becomes a 400 with its message.
void ReferenceBackend::Impl::control(const httplib::Request& q, httplib::Response& r) {
  const std::string route = q.method + " " + q.path;
  auto send = [&](const Json& j, int status = 200) {
    r.status = status;
    r.set_content(dumpJson(j), "application/json");
  };
  try {
    if (auto answer = courier.control(q.method, q.path, q.body)) return send(answer->second, answer->first);
    if (route == "GET /_control/requests") {
      // has_param tells "?path=" (match requests whose path is empty) from no parameter (all
      // requests).
      const std::string path = q.get_param_value("path");
      Json list = Json::array();
      for (const auto& rq : requests(q.has_param("path") ? &path : nullptr)) list.push_back(rq.toJson());
      return send(list);
    }
    if (route == "GET /_control/tags") {
      Json list = Json::array();
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& t : tags) list.push_back({{"method", t.method}, {"tag", t.tag}});
      return send(list);
    }
    if (route == "POST /_control/reset") {
      reset();
      return send({{"ok", true}});
    }

    auto parseBody = [&] { return Json::parse(q.body); };  // malformed: caught below
    if (route == "POST /_control/script") {
      const Json body = parseBody();
      const std::string path = body.at("path").get<std::string>();
      // always true with kind "none" removes the path's always script; any other kind replaces it.
      const bool forEvery = body.value("always", false);
      if (forEvery && body.value("kind", "") == "none") {
        scriptAlways(path, std::nullopt);
      } else if (forEvery) {
        scriptAlways(path, ScriptedResponse::fromJson(body));
      } else {
        script(path, ScriptedResponse::fromJson(body));
      }
      return send({{"ok", true}});
    }
    if (route == "POST /_control/features") {
      // The body must be a JSON array of strings, and it replaces the whole list.
      auto list = parseBody().get<std::vector<std::string>>();
      std::lock_guard<std::mutex> lock(mu);
      features = std::move(list);
      return send({{"ok", true}});
    }
    if (route == "POST /_control/api_key") {
      auto key = parseBody().at("api_key").get<std::string>();
      std::lock_guard<std::mutex> lock(mu);
      apiKey = std::move(key);
      return send({{"ok", true}});
    }
    send({{"error", "Not found"}}, 404);
  } catch (const std::exception& e) {
    send({{"error", e.what()}}, 400);
  }
}

// Returns copies, so callers can read them after mu is released.
std::vector<RecordedRequest> ReferenceBackend::Impl::requests(const std::string* path) const {
  std::lock_guard<std::mutex> lock(mu);
  if (!path) return records;
  std::vector<RecordedRequest> out;
  for (const auto& rq : records) {
    if (rq.path == *path) out.push_back(rq);
  }
  return out;
}

// Appends, so scripts for a path are used in the order they were given.
void ReferenceBackend::Impl::script(const std::string& path, ScriptedResponse r) {
  std::lock_guard<std::mutex> lock(mu);
  queued[path].push_back(std::move(r));
}

void ReferenceBackend::Impl::scriptAlways(const std::string& path, std::optional<ScriptedResponse> r) {
  std::lock_guard<std::mutex> lock(mu);
  if (r) {
    always.insert_or_assign(path, std::move(*r));
  } else {
    always.erase(path);
  }
}

// Leaves apiKey, features, the courier and its recorded pushes unchanged.
void ReferenceBackend::Impl::reset() {
  std::lock_guard<std::mutex> lock(mu);
  records.clear();
  tags.clear();
  queued.clear();
  always.clear();
}

// ---------------------------------------------------------------------------

ReferenceBackend::ReferenceBackend(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}
ReferenceBackend::~ReferenceBackend() = default;  // Impl stops

void ReferenceBackend::start() { impl_->start(); }
void ReferenceBackend::stop() { impl_->stop(); }

// True only from the end of start() until stop() clears the port.
bool ReferenceBackend::running() const { return port() != 0; }

int ReferenceBackend::port() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->port;
}

// While stopped the port is 0, so the URL then ends in ":0/".
std::string ReferenceBackend::baseUrl() const {
  return "https://" + std::string(kHost) + ":" + std::to_string(port()) + "/";
}

std::string ReferenceBackend::caCertPath() const { return impl_->caPath; }
std::string ReferenceBackend::certDir() const { return impl_->certDir; }

std::vector<RecordedRequest> ReferenceBackend::requests() const { return impl_->requests(nullptr); }
std::vector<RecordedRequest> ReferenceBackend::requests(const std::string& path) const {
  return impl_->requests(&path);
}

// Clears only the records; tags and scripts stay.
void ReferenceBackend::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->records.clear();
}

// An empty path counts every record. Rechecks each time a request is recorded and returns false on
// timeout. Records made before the call count too, so clear them first to wait for new ones only.
bool ReferenceBackend::waitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& rq : impl_->records) {
      if (path.empty() || rq.path == path) ++n;
    }
    return n >= count;
  });
}

void ReferenceBackend::script(const std::string& path, ScriptedResponse r) { impl_->script(path, std::move(r)); }

void ReferenceBackend::scriptAlways(const std::string& path, std::optional<ScriptedResponse> r) {
  impl_->scriptAlways(path, std::move(r));
}

void ReferenceBackend::setFeatures(std::vector<std::string> f) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->features = std::move(f);
}

std::vector<std::string> ReferenceBackend::features() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->features;
}

void ReferenceBackend::setApiKey(std::string k) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->apiKey = std::move(k);
}

std::vector<AcceptedTag> ReferenceBackend::acceptedTags() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->tags;
}

void ReferenceBackend::clearAcceptedTags() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->tags.clear();
}

void ReferenceBackend::reset() { impl_->reset(); }

MessageCourier& ReferenceBackend::messages() { return impl_->courier; }

// e.g. "udid-" followed by 16 hex digits taken from the SHA-256 of "device:" plus the identifier.
std::string ReferenceBackend::udidFor(const std::string& deviceIdentifier) {
  return "udid-" + shortHash("device:" + deviceIdentifier);
}

// Its prefix differs from knownUcidFor's, so the same string gives different anonymous and known
// ucids.
std::string ReferenceBackend::anonymousUcidFor(const std::string& deviceIdentifier) {
  return "ucid-" + shortHash("anonymous:" + deviceIdentifier);
}

std::string ReferenceBackend::knownUcidFor(const std::string& hostContactId) {
  return "ucid-" + shortHash("contact:" + hostContactId);
}

}  // namespace kelvane::tools
