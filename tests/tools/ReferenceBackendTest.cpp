/*
 * Drives an in-process HTTPS ReferenceBackend through curl the way an SDK client would, checking
 * its TLS setup, default JSON answers, request recording, scripted failures, /_control endpoints,
 * stop and restart, and the standalone executable. Each fixture test gets a fresh started backend
 * and one HttpsClient whose curl handle keeps its connection between calls, so keep-alive reuse is
 * exercised along the way. curl's global state is initialised once by a gtest environment before
 * any test runs and cleaned up after all of them.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reference_backend/ReferenceBackend.h"

// Passed to posix_spawn so the backend executable gets the test's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using kelvane::tools::AcceptedTag;
using kelvane::tools::ReferenceBackend;
using kelvane::tools::ScriptedResponse;
using nlohmann::json;
namespace fs = std::filesystem;

// A default-constructed backend accepts this key, as every test expecting code 100 with it shows.
constexpr const char* kKey = "test-api-key";

// curl_global_init and cleanup run once around the whole test program, not per handle.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
// The pointer is kept only so registration happens during static initialisation; gtest owns the
// environment.
const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// rc is curl's transport result; status stays 0 when no status line arrived; newConnections is how
// many connections curl had to open for this transfer, 0 meaning reuse.
struct Response {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::string contentType;
  long newConnections = 0;
  json parsed() const {
    // Non-throwing parse: an empty or invalid body becomes null json, so such an answer compares
    // unequal instead of throwing.
    json j = json::parse(body, nullptr, false);
    return j.is_discarded() ? json() : j;
  }
};

// One curl handle, reused between calls so that its connection stays alive
// the way the SDK's client keeps it.
class HttpsClient {
 public:
  explicit HttpsClient(std::string caPath) : caPath_(std::move(caPath)) {}

  // All options are set again on every call because curl_easy_reset clears them, and tests mix
  // methods on one handle.
  Response send(const std::string& method, const std::string& url, const std::string& body = {}, long timeoutMs = 10000,
                const std::string& resolve = {}) {
    CURL* h = handle_.get();
    curl_easy_reset(h);  // options only; the connection cache survives
    Response r;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, caPath_.c_str());
    // Keeps curl's timeout handling off signals, needed because send also runs on other threads in
    // the wait and lifecycle tests.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpsClient::collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    // The header lists must outlive curl_easy_perform; the unique_ptrs free them when send
    // returns.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), "X-Test: yes"),
        curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolves(
        resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str()), curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolves.get());
    // Any method but GET goes as a custom verb with a copied body, so DELETE and PATCH carry JSON
    // too; an empty body is sent with length 0.
    if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    r.rc = curl_easy_perform(h);
    // status stays 0 when the server closed without answering, as the drop tests expect.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) r.contentType = type;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &r.newConnections);
    return r;
  }

 private:
  // Appends each chunk to the string given as WRITEDATA; returning size * n tells curl every byte
  // was taken, anything less aborts the transfer.
  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  std::string caPath_;
  // One easy handle for the client's life; its connection cache is what lets later calls reuse the
  // TLS connection.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle_{curl_easy_init(), curl_easy_cleanup};
};

std::string makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "kelvane-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates a directory only its owner can use;
  // callers remove it themselves.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The smallest registration body: the key plus a device_identifier, from which the backend's udid
// and anonymous ucid follow.
json device(const std::string& id) { return {{"api_key", kKey}, {"device", {{"device_identifier", id}}}}; }

json tag(const std::string& name, json extra = json::object()) {
  // The fields a tag must carry, as the malformed-tag test shows by erasing each; update merges
  // extra over them, e.g. {"value": 2.5}.
  json t = {{"unique_contact_id", "ucid-1"},
            {"category", "interest"},
            {"name", name},
            {"operation", "add"},
            {"timestamp", 1700000000}};
  t.update(extra);
  return t;
}

class ReferenceBackendTest : public ::testing::Test {
 protected:
  // client is declared after backend so it can take the CA path at construction; curl reads that
  // file only at the first send, after SetUp has started the backend.
  void SetUp() override { backend.start(); }

  std::string url(const std::string& path) const { return backend.baseUrl() + path.substr(1); }
  Response call(const std::string& method, const std::string& path, const std::string& body = {},
                long timeoutMs = 10000) {
    return client.send(method, url(path), body, timeoutMs);
  }
  // Bodies are sent as dump() output, which is what the recording test compares against.
  Response call(const std::string& method, const std::string& path, const json& body) {
    return call(method, path, body.dump());
  }

  ReferenceBackend backend;
  HttpsClient client{backend.caCertPath()};
};

// --- TLS ------------------------------------------------------------------

TEST_F(ReferenceBackendTest, ServesHttpsThatVerifiesAgainstItsOwnCaOnly) {
  EXPECT_EQ(backend.baseUrl(), "https://127.0.0.1:" + std::to_string(backend.port()) + "/");

  const std::string port = std::to_string(backend.port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = client.send("POST", "https://" + host + ":" + port + "/devices", device("d1").dump(), 10000,
                         "localhost:" + port + ":127.0.0.1");
    EXPECT_EQ(r.rc, CURLE_OK) << curl_easy_strerror(r.rc);
    EXPECT_EQ(r.parsed()["code"], 100);
  }

  // A second backend makes a CA of its own; trusting only that one, curl must reject this server's
  // certificate.
  ReferenceBackend other;  // a different CA
  HttpsClient stranger(other.caCertPath());
  EXPECT_EQ(stranger.send("POST", url("/devices"), device("d1").dump()).rc, CURLE_PEER_FAILED_VERIFICATION);
}

// With a cert dir given, the CA lands at DIR/ca.pem and stays after the backend goes; without one,
// the backend's own directory is removed with it.
TEST(ReferenceBackendCertificates, WritesCaIntoTheGivenDirOrAPrivateTempDir) {
  const std::string dir = makeTempDir();
  {
    ReferenceBackend backend({kKey, {}, dir + "/certs"});
    EXPECT_EQ(backend.caCertPath(), dir + "/certs/ca.pem");
    std::ifstream in(backend.caCertPath());
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "-----BEGIN CERTIFICATE-----");
  }
  EXPECT_TRUE(fs::exists(dir + "/certs/ca.pem")) << "a caller's dir is left alone";
  fs::remove_all(dir);

  std::string ownDir;
  {
    ReferenceBackend backend;
    ownDir = backend.certDir();
    EXPECT_TRUE(fs::exists(backend.caCertPath()));
  }
  EXPECT_FALSE(fs::exists(ownDir)) << "its own temp dir is removed";
}

// --- default answers ----------------------------------------------------------

TEST_F(ReferenceBackendTest, RegistersDevicesWithStableIdsPerDeviceAndContact) {
  const std::string anonD1 = ReferenceBackend::anonymousUcidFor("d1");
  struct Case {
    const char* what;
    json body;
    std::string udid, ucid, contactType;
  };
  auto withContact = [](json body, json contactId) {
    body["contact"] = {{"unique_contact_id", contactId}};
    return body;
  };
  json heartbeat = device("d1");
  heartbeat["device"]["heartbeat"] = true;
  // Cases run in order against one backend, so repeats and heartbeats must keep their ids; an
  // echoed anonymous ucid and an empty contact id both leave the device anonymous.
  const std::vector<Case> cases = {
      {"anonymous", device("d1"), ReferenceBackend::udidFor("d1"), anonD1, "anonymous"},
      {"same device again", device("d1"), ReferenceBackend::udidFor("d1"), anonD1, "anonymous"},
      {"heartbeat", heartbeat, ReferenceBackend::udidFor("d1"), anonD1, "anonymous"},
      {"other device", device("d2"), ReferenceBackend::udidFor("d2"), ReferenceBackend::anonymousUcidFor("d2"),
       "anonymous"},
      {"known contact", withContact(device("d1"), "alice"), ReferenceBackend::udidFor("d1"),
       ReferenceBackend::knownUcidFor("alice"), "known"},
      {"same contact, other device", withContact(device("d2"), "alice"), ReferenceBackend::udidFor("d2"),
       ReferenceBackend::knownUcidFor("alice"), "known"},
      {"echoed backend ucid", withContact(device("d1"), anonD1), ReferenceBackend::udidFor("d1"), anonD1, "anonymous"},
      {"empty contact id", withContact(device("d1"), ""), ReferenceBackend::udidFor("d1"), anonD1, "anonymous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json answer = call("POST", "/devices", c.body).parsed();
    EXPECT_EQ(answer, json({{"code", 100},
                            {"udid", c.udid},
                            {"ucid", c.ucid},
                            {"contact_type", c.contactType},
                            {"features", json::array({"location"})}}));
  }
  EXPECT_NE(ReferenceBackend::udidFor("d1"), ReferenceBackend::udidFor("d2"));
  EXPECT_NE(anonD1, ReferenceBackend::knownUcidFor("alice"));

  // Features are read per request, so a change shows in the very next answer.
  backend.setFeatures({"location", "push"});
  EXPECT_EQ(call("POST", "/devices", device("d1")).parsed()["features"], json({"location", "push"}));
}

TEST_F(ReferenceBackendTest, AnswersContactPushTokenAndLocationUpdates) {
  const json key = {{"api_key", kKey}};
  json push = key;
  push.update({{"unique_device_id", "udid-1"}, {"push_token", "tok"}});

  EXPECT_EQ(call("PATCH", "/contacts", key).parsed(), json({{"code", 100}, {"message", "Contact updated"}}));
  EXPECT_EQ(call("POST", "/devices/push_token", push).parsed(),
            json({{"code", 100}, {"message", "Push token updated"}}));
  EXPECT_EQ(call("POST", "/devices/location", key).parsed(), json({{"code", 100}, {"message", "Location updated"}}));

  // With no features, the location endpoint answers only a message, without a code.
  backend.setFeatures({});
  EXPECT_EQ(call("POST", "/devices/location", key).parsed(), json({{"message", "feature not enabled"}}));

  // After rotation the old key gets code 401 and only the new one passes.
  backend.setApiKey("rotated");
  EXPECT_EQ(call("PATCH", "/contacts", key).parsed()["code"], 401);
  EXPECT_EQ(call("PATCH", "/contacts", json{{"api_key", "rotated"}}).parsed()["code"], 100);
}

TEST_F(ReferenceBackendTest, RejectsBadRequests) {
  struct Case {
    std::string method, path, body;
    long httpStatus;
    json expected;
  };
  const json malformed = {{"code", 400}, {"error", "Malformed request"}};
  const json badKey = {{"code", 401}, {"error", "Invalid API key"}};
  const json noDevice = {{"code", 400}, {"error", "Missing device"}};
  const json notFound = {{"code", 404}, {"error", "Not found"}};
  // Validation errors arrive with HTTP 200 and the error in the JSON code; only an unknown route
  // or a GET gets a real 404. Cases cover non-JSON and non-object bodies, a missing, wrong or
  // non-string key, and a missing or empty device_identifier.
  const std::vector<Case> cases = {
      {"POST", "/devices", "not json", 200, malformed},
      {"POST", "/devices", R"([{"api_key":"test-api-key"}])", 200, malformed},
      {"POST", "/devices", R"({"device":{"device_identifier":"d1"}})", 200, badKey},
      {"POST", "/devices", R"({"api_key":"nope","device":{"device_identifier":"d1"}})", 200, badKey},
      {"POST", "/devices", R"({"api_key":7,"device":{"device_identifier":"d1"}})", 200, badKey},
      {"POST", "/devices", R"({"api_key":"test-api-key"})", 200, noDevice},
      {"POST", "/devices", R"({"api_key":"test-api-key","device":{"device_identifier":""}})", 200, noDevice},
      {"PATCH", "/contacts", "", 200, malformed},
      {"GET", "/devices", "", 404, notFound},
      {"POST", "/unknown", R"({"api_key":"test-api-key"})", 404, notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Response r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.httpStatus);
    EXPECT_EQ(r.parsed(), c.expected);
  }
  // A push token without unique_device_id is refused with code 400.
  Response push = call("POST", "/devices/push_token", json{{"api_key", kKey}, {"push_token", "tok"}});
  EXPECT_EQ(push.parsed()["code"], 400);
}

// --- tags -------------------------------------------------------------------

TEST_F(ReferenceBackendTest, AcceptsSingleTagsAndEventBatchesInOrder) {
  // One tag under "tag", or a batch under "events" as a JSON array serialised into a string; count
  // is how many the request carried.
  const json t1 = tag("a"), t2 = tag("b", {{"value", 2.5}}), t3 = tag("c");
  Response attach = call("POST", "/contact_tags", json{{"api_key", kKey}, {"tag", t1}});
  EXPECT_EQ(attach.parsed(), json({{"code", 100}, {"message", "Tags synced"}, {"count", 1}}));
  Response remove = call("DELETE", "/contact_tags", json{{"api_key", kKey}, {"events", json::array({t2, t3}).dump()}});
  EXPECT_EQ(remove.parsed(), json({{"code", 100}, {"message", "Tags synced"}, {"count", 2}}));

  // Accepted tags keep arrival order and their HTTP method, so POST and DELETE stay apart; t2's
  // extra value field is kept as sent.
  const auto accepted = backend.acceptedTags();
  ASSERT_EQ(accepted.size(), 3u);
  const std::vector<std::pair<std::string, json>> expected = {{"POST", t1}, {"DELETE", t2}, {"DELETE", t3}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(accepted[i].method, expected[i].first);
    EXPECT_EQ(accepted[i].tag, expected[i].second);
  }
}

TEST_F(ReferenceBackendTest, RejectsMalformedTagsWithoutAcceptingAny) {
  auto without = [](const char* key) {
    json t = tag("x");
    t.erase(key);
    return t;
  };
  // Each body is rejected whole: a single bad event keeps the good one in its batch out too, as
  // the empty acceptedTags at the end shows.
  const std::vector<json> bodies = {
      json{{"api_key", kKey}},                                                                // neither tag nor events
      json{{"api_key", kKey}, {"tag", tag("a")}, {"events", "[]"}},                           // both
      json{{"api_key", kKey}, {"events", json::array({tag("a")})}},                           // events not a string
      json{{"api_key", kKey}, {"events", "[{"}},                                              // events not JSON
      json{{"api_key", kKey}, {"events", "[]"}},                                              // empty batch
      json{{"api_key", kKey}, {"tag", "a"}},                                                  // tag not an object
      json{{"api_key", kKey}, {"events", json::array({tag("ok"), without("name")}).dump()}},  // one bad in a batch
      json{{"api_key", kKey}, {"tag", without("timestamp")}},
      json{{"api_key", kKey}, {"tag", without("operation")}},
      json{{"api_key", kKey}, {"tag", without("unique_contact_id")}},
      json{{"api_key", kKey}, {"tag", tag("a", {{"value", "3"}})}},  // non-numeric value
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    json answer = call("POST", "/contact_tags", body).parsed();
    EXPECT_EQ(answer["code"], 400);
    EXPECT_TRUE(answer["error"].is_string());
  }
  EXPECT_TRUE(backend.acceptedTags().empty());
}

// --- recording ----------------------------------------------------------------

TEST_F(ReferenceBackendTest, RecordsEveryRequestInArrivalOrder) {
  call("POST", "/devices", device("d1"));
  call("DELETE", "/contact_tags", json{{"api_key", kKey}, {"tag", tag("a")}});
  call("PATCH", "/contacts", std::string("not json"));
  call("GET", "/_control/requests");  // not recorded

  // Each record keeps method, path, raw body, parsed json (null for non-JSON) and headers;
  // headers.at works with the name as sent, header() also matches a differently cased name, and
  // REMOTE_ADDR is not among them.
  const auto all = backend.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].path, "/devices");
  EXPECT_EQ(all[0].json, device("d1"));
  EXPECT_EQ(all[0].body, device("d1").dump());
  EXPECT_EQ(all[0].headers.at("X-Test"), "yes");
  EXPECT_EQ(all[0].header("content-type"), "application/json");
  EXPECT_EQ(all[0].headers.count("REMOTE_ADDR"), 0u);
  EXPECT_EQ(all[1].method, "DELETE");
  EXPECT_EQ(all[1].json["tag"]["name"], "a") << "DELETE bodies are read";
  EXPECT_EQ(all[2].body, "not json");
  EXPECT_TRUE(all[2].json.is_null());

  // requests(path) filters the log by path; a path never used gives an empty list.
  ASSERT_EQ(backend.requests("/contact_tags").size(), 1u);
  EXPECT_EQ(backend.requests("/contact_tags")[0].method, "DELETE");
  EXPECT_TRUE(backend.requests("/nothing").empty());

  // clearRequests empties only the log; accepted tags are kept apart from it.
  backend.clearRequests();
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(backend.acceptedTags().size(), 1u) << "clearing requests keeps accepted tags";
}

TEST_F(ReferenceBackendTest, WaitForRequestsWakesOnArrivalWithStateAlreadyApplied) {
  // Nothing has arrived yet, so a short wait returns false when the timeout ends.
  EXPECT_FALSE(backend.waitForRequests("/contact_tags", 1, 20ms));

  // The sender uses its own connection and waits 50 ms, so the wait below is already blocking when
  // the request lands.
  std::thread sender([this] {
    HttpsClient other(backend.caCertPath());
    std::this_thread::sleep_for(50ms);
    other.send("POST", url("/contact_tags"), json{{"api_key", kKey}, {"tag", tag("a")}}.dump());
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(backend.waitForRequests("/contact_tags", 1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Read right after the wake-up with no further waiting: the tag must already be applied when
  // waitForRequests returns.
  EXPECT_EQ(backend.acceptedTags().size(), 1u);
  sender.join();

  EXPECT_FALSE(backend.waitForRequests("/contact_tags", 2, 20ms));
  // A zero timeout only checks the current count.
  EXPECT_TRUE(backend.waitForRequests("", 1, 0ms)) << "empty path counts every request";
}

TEST_F(ReferenceBackendTest, KeepAliveRequestsAreNotHeldBackByDelayedAcks) {
  // Opens the connection first, so the timed loop measures reuse alone.
  call("POST", "/devices", device("d1"));
  const auto start = std::chrono::steady_clock::now();
  // At about 40 ms each, 50 held answers would take about 2 s, past the 1.5 s limit below.
  for (int i = 0; i < 50; ++i) {
    Response r = call("POST", "/devices", device("d1"));
    ASSERT_EQ(r.rc, CURLE_OK);
    ASSERT_EQ(r.newConnections, 0) << "the connection is reused";
  }
  // With Nagle's algorithm on, each answer waits ~40 ms for a delayed ACK.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// --- scripted answers ---------------------------------------------------------

TEST_F(ReferenceBackendTest, ScriptedAnswersAreUsedOnceInOrderThenDefaultsResume) {
  // Three queued answers: JSON on HTTP 200, a raw body with its own status and content type, and a
  // bare status with an empty body; each request takes the next one.
  backend.script("/devices", ScriptedResponse::json({{"code", 500}, {"error", "boom"}}));
  backend.script("/devices", ScriptedResponse::raw("<html>oops</html>", 502, "text/html"));
  backend.script("/devices", ScriptedResponse::httpStatus(503));

  Response first = call("POST", "/devices", device("d1"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.parsed(), json({{"code", 500}, {"error", "boom"}}));
  Response second = call("POST", "/devices", device("d1"));
  EXPECT_EQ(second.status, 502);
  EXPECT_EQ(second.body, "<html>oops</html>");
  EXPECT_EQ(second.contentType, "text/html");
  Response third = call("POST", "/devices", device("d1"));
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body, "");
  EXPECT_EQ(call("POST", "/devices", device("d1")).parsed()["code"], 100);
  // Scripted answers are recorded too, four requests in all.
  EXPECT_EQ(backend.requests("/devices").size(), 4u);
}

TEST_F(ReferenceBackendTest, ScriptAlwaysHoldsUntilResetAndQueuedAnswersComeFirst) {
  // The queued script() answer is served before the standing scriptAlways one; passing nullopt
  // removes the standing answer.
  backend.scriptAlways("/contacts", ScriptedResponse::httpStatus(500));
  backend.script("/contacts", ScriptedResponse::json({{"code", 7}}));
  const json key = {{"api_key", kKey}};

  EXPECT_EQ(call("PATCH", "/contacts", key).parsed(), json({{"code", 7}}));
  EXPECT_EQ(call("PATCH", "/contacts", key).status, 500);
  EXPECT_EQ(call("PATCH", "/contacts", key).status, 500);
  EXPECT_EQ(call("POST", "/devices", device("d1")).parsed()["code"], 100) << "other paths unaffected";

  backend.scriptAlways("/contacts", std::nullopt);
  EXPECT_EQ(call("PATCH", "/contacts", key).parsed()["code"], 100);
}

TEST_F(ReferenceBackendTest, DroppedRequestsFailAtTransportLevelAndAreRecordedOnce) {
  // What the connection carried before the dropped request: nothing (fresh),
  // an ordinary request, or a control request.
  for (const std::string earlier : {"", "/contacts", "/_control/tags"}) {
    SCOPED_TRACE("earlier request: " + earlier);
    backend.clearRequests();
    HttpsClient sdk(backend.caCertPath());
    if (earlier == "/contacts") {
      ASSERT_EQ(sdk.send("PATCH", url(earlier), json{{"api_key", kKey}}.dump()).rc, CURLE_OK);
    } else if (!earlier.empty()) {
      ASSERT_EQ(sdk.send("GET", url(earlier)).rc, CURLE_OK);
    }

    // drop() closes the connection without any answer; the request is still recorded exactly once.
    backend.script("/devices", ScriptedResponse::drop());
    Response dropped = sdk.send("POST", url("/devices"), device("d1").dump());
    EXPECT_NE(dropped.rc, CURLE_OK);
    EXPECT_EQ(dropped.status, 0) << "no status line arrived";
    EXPECT_EQ(backend.requests("/devices").size(), 1u);

    // The same client must reconnect, and the single-use drop is gone.
    Response next = sdk.send("POST", url("/devices"), device("d1").dump());
    EXPECT_EQ(next.rc, CURLE_OK) << "the drop is used up";
    EXPECT_EQ(next.parsed()["code"], 100);
  }

  // A standing drop fails every request until it is removed.
  backend.scriptAlways("/devices", ScriptedResponse::drop());
  EXPECT_NE(call("POST", "/devices", device("d1")).rc, CURLE_OK);
  EXPECT_NE(call("POST", "/devices", device("d1")).rc, CURLE_OK);
}

TEST_F(ReferenceBackendTest, DelayedAnswersArriveLateOrTimeTheClientOut) {
  backend.script("/contacts", ScriptedResponse::json({{"code", 100}}).after(300ms));
  const auto start = std::chrono::steady_clock::now();
  Response late = call("PATCH", "/contacts", json{{"api_key", kKey}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(late.parsed(), json({{"code", 100}}));

  backend.script("/contacts", ScriptedResponse::json({{"code", 100}}).after(5s));
  // A 200 ms client timeout against a 5 s delay: curl gives up with CURLE_OPERATION_TIMEDOUT.
  EXPECT_EQ(call("PATCH", "/contacts", json{{"api_key", kKey}}.dump(), 200).rc, CURLE_OPERATION_TIMEDOUT);
}

// --- control endpoints ----------------------------------------------------------

TEST_F(ReferenceBackendTest, ControlEndpointsSteerAndReportTheSameState) {
  auto control = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
    // Sends to /_control/PATH; the default null body sends nothing.
    return call(method, "/_control/" + path, body.is_null() ? std::string() : body.dump());
  };
  const json key = {{"api_key", kKey}};

  // A script entry needs path and kind (status, raw, json, drop or none); always makes it
  // standing, and kind none removes the standing answer.
  EXPECT_EQ(control("POST", "script", {{"path", "/contacts"}, {"kind", "status"}, {"status", 500}}).status, 200);
  EXPECT_EQ(call("PATCH", "/contacts", key).status, 500);

  control("POST", "script", {{"path", "/contacts"}, {"always", true}, {"kind", "raw"}, {"body", "x"}});
  EXPECT_EQ(call("PATCH", "/contacts", key).body, "x");
  EXPECT_EQ(call("PATCH", "/contacts", key).body, "x");
  control("POST", "script", {{"path", "/contacts"}, {"always", true}, {"kind", "none"}});
  EXPECT_EQ(call("PATCH", "/contacts", key).parsed()["code"], 100);

  // delay_ms does what after() does, 1 ms here.
  control("POST", "script", {{"path", "/devices"}, {"kind", "json"}, {"body", {{"code", 9}}}, {"delay_ms", 1}});
  EXPECT_EQ(call("POST", "/devices", device("d1")).parsed(), json({{"code", 9}}));
  control("POST", "script", {{"path", "/devices"}, {"kind", "drop"}});
  EXPECT_NE(call("POST", "/devices", device("d1")).rc, CURLE_OK);

  control("POST", "features", json::array({"push"}));
  EXPECT_EQ(backend.features(), std::vector<std::string>{"push"});
  EXPECT_EQ(call("POST", "/devices/location", key).parsed(), json({{"message", "feature not enabled"}}));

  control("POST", "api_key", {{"api_key", "other"}});
  EXPECT_EQ(call("PATCH", "/contacts", key).parsed()["code"], 401);
  backend.setApiKey(kKey);

  call("POST", "/contact_tags", json{{"api_key", kKey}, {"tag", tag("a")}});
  // GET tags lists accepted tags as method/tag pairs; GET requests takes ?path= like
  // requests(path), each entry equal to the record's toJson().
  EXPECT_EQ(control("GET", "tags").parsed(), json::array({{{"method", "POST"}, {"tag", tag("a")}}}));

  json devices = control("GET", "requests?path=/devices").parsed();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], backend.requests("/devices")[0].toJson());
  EXPECT_EQ(control("GET", "requests").parsed().size(), backend.requests().size());

  // Refused with HTTP 400: no path, an unknown kind, a status of 42, a negative delay.
  for (const json& bad : {json{{"kind", "json"}}, json{{"path", "/x"}, {"kind", "nonsense"}},
                          json{{"path", "/x"}, {"status", 42}}, json{{"path", "/x"}, {"delay_ms", -1}}}) {
    EXPECT_EQ(control("POST", "script", bad).status, 400) << bad;
  }
  EXPECT_EQ(control("POST", "features", json{{"not", "a list"}}).status, 400);
  EXPECT_EQ(control("GET", "unknown").status, 404);

  control("POST", "script", {{"path", "/contacts"}, {"kind", "status"}, {"status", 500}});
  // reset clears records, accepted tags and scripts in one call.
  control("POST", "reset");
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(backend.acceptedTags().empty());
  EXPECT_EQ(call("PATCH", "/contacts", key).parsed()["code"], 100) << "scripts are cleared";
}

// --- lifecycle ----------------------------------------------------------------

TEST(ReferenceBackendLifecycle, StopIsPromptWithPendingDelaysAndIdleConnections) {
  ReferenceBackend backend;
  backend.start();
  // idle keeps an open keep-alive connection through stop.
  HttpsClient idle(backend.caCertPath());
  ASSERT_EQ(idle.send("POST", backend.baseUrl() + "devices", device("d1").dump()).rc, CURLE_OK);

  // A 60 s delay keeps the second request pending; stop must still return within 2 s and fail that
  // request.
  backend.script("/devices", ScriptedResponse::json({{"code", 100}}).after(60s));
  Response waiting;
  std::thread client([&] {
    HttpsClient c(backend.caCertPath());
    waiting = c.send("POST", backend.baseUrl() + "devices", device("d1").dump(), 120000);
  });
  // Two /devices records mean the delayed request has arrived and is waiting.
  ASSERT_TRUE(backend.waitForRequests("/devices", 2, 10s));

  const auto start = std::chrono::steady_clock::now();
  backend.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  client.join();
  EXPECT_NE(waiting.rc, CURLE_OK);
  EXPECT_FALSE(backend.running());
  // A stopped backend reports port 0.
  EXPECT_EQ(backend.port(), 0);
}

TEST(ReferenceBackendLifecycle, RestartsOnTheSamePortWithTheSameCa) {
  // Port, CA and request log all outlive stop/start, so a client holding the old CA file
  // reconnects at the same URL.
  ReferenceBackend backend;
  backend.start();
  const int port = backend.port();
  HttpsClient client(backend.caCertPath());
  ASSERT_EQ(client.send("POST", backend.baseUrl() + "devices", device("d1").dump()).rc, CURLE_OK);

  backend.stop();
  EXPECT_NE(client.send("POST", "https://127.0.0.1:" + std::to_string(port) + "/devices", device("d1").dump()).rc,
            CURLE_OK);
  backend.start();
  EXPECT_EQ(backend.port(), port);
  EXPECT_EQ(client.send("POST", backend.baseUrl() + "devices", device("d1").dump()).parsed()["code"], 100);
  EXPECT_EQ(backend.requests("/devices").size(), 2u) << "records survive a restart";
}

// --- process mode ---------------------------------------------------------------

TEST(ReferenceBackendProcess, ServesUntilSigtermThenExitsCleanly) {
  const std::string dir = makeTempDir();
  const std::string portFile = dir + "/port";
  // Started with a cert dir, a port file, a key and comma-separated features, which come back as
  // ["a", "b"].
  std::vector<std::string> args = {KELVANE_REFERENCE_BACKEND_EXE,
                                   "--cert-dir",
                                   dir + "/certs",
                                   "--port-file",
                                   portFile,
                                   "--api-key",
                                   "k",
                                   "--features",
                                   "a,b"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  int port = 0;
  // Polls until a port can be read or 10 s pass; a file not yet readable as a number just retries
  // after 10 ms.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !port && std::chrono::steady_clock::now() < deadline;) {
    std::ifstream in(portFile);
    if (!(in >> port)) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(port, 0) << "no port file";

  HttpsClient client(dir + "/certs/ca.pem");
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";
  json answer = client.send("POST", base + "devices", R"({"api_key":"k","device":{"device_identifier":"d"}})").parsed();
  EXPECT_EQ(answer["code"], 100);
  EXPECT_EQ(answer["features"], json({"a", "b"}));
  // The control endpoint works in process mode, and the log holds the one registration.
  EXPECT_EQ(client.send("GET", base + "_control/requests").parsed().size(), 1u);

  // SIGTERM must end the process with exit status 0 and remove its port file.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(fs::exists(portFile));
  fs::remove_all(dir);
}

}  // namespace
