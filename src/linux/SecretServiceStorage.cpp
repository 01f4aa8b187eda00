// Secure items in the desktop's Secret Service (libsecret), each an item of the default
// collection with the attributes "app" (the app's key: its bundle identifier), "class",
// "service" and "account". The keyring is shared by every program of the session: the app's key
// keeps each app to its own items. Items of the earlier form, without "app", are never read: the
// app's own copy in its files (below) holds the same value and moves under the app's key, and
// an app-less item that does not agree with that copy (another app's, or one planted by any
// program of the session) is left alone.
//
// Every libsecret call runs on a thread of the keyring's own, never on the desktop services'
// shared D-Bus thread, with a time limit and a cancellable that ends it (dismissing a prompt
// nobody answers). While a call still hangs there, the keyring counts as away and the files
// answer at once.
//
// The 0600 file store stays beside it as the store for sessions without a Secret Service (a
// kiosk, a container, a locked keyring that cannot prompt): every write goes to both, so an
// identity never changes because the service came or went. What is written or removed while
// the service is away is marked in `pending`, and taken to the service the next time an item
// is read with the service present; an item found only in the files is copied to the service
// the same way.

#include <libsecret/secret.h>

#include <mutex>

#include "linux/DesktopServices.h"
#include "linux/Sandbox.h"
#include "platform/Log.h"

namespace kelvane::platform::desktop {

namespace {

constexpr const char* kPendingSet = "set";
constexpr const char* kPendingRemoved = "removed";

const SecretSchema* schema() {
  // A schema of its own (libsecret matches its name too): a search for these items never finds
  // the app-less ones of the earlier "org.kelvane.SecureItem".
  static const SecretSchema s = {"org.kelvane.AppSecureItem",
                                 SECRET_SCHEMA_NONE,
                                 {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"class", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

Attributes attributesOf(const std::string& app, const SecureItemQuery& q) {
  Attributes a(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(a.get(), g_strdup("app"), g_strdup(app.c_str()));
  g_hash_table_insert(a.get(), g_strdup("class"), g_strdup(q.itemClass.c_str()));
  g_hash_table_insert(a.get(), g_strdup("service"), g_strdup(q.service.c_str()));
  g_hash_table_insert(a.get(), g_strdup("account"), g_strdup(q.account.c_str()));
  return a;
}

enum class Outcome { Found, NotFound, Done, Unavailable };

class SecretServiceStorage final : public SecureStorage {
 public:
  SecretServiceStorage(SecretServiceOptions options, std::shared_ptr<SecureStorage> files,
                       std::shared_ptr<SecureStorage> pending)
      : options_(std::move(options)),
        keyring_(std::make_shared<DesktopBus>()),
        files_(std::move(files)),
        pending_(std::move(pending)) {}

  SecureStatus find(const SecureItemQuery& q, Bytes* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return findLocked(q, data);
  }

  SecureStatus add(const SecureItemQuery& q, const Bytes& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (findLocked(q, nullptr) == SecureStatus::Success) return SecureStatus::DuplicateItem;
    return write(q, data, false);
  }

  SecureStatus update(const SecureItemQuery& q, const Bytes& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (findLocked(q, nullptr) != SecureStatus::Success) return SecureStatus::ItemNotFound;
    return write(q, data, true);
  }

  SecureStatus remove(const SecureItemQuery& q) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool existed = findLocked(q, nullptr) == SecureStatus::Success;
    files_->remove(q);
    if (clear(q) == Outcome::Unavailable) {
      mark(q, kPendingRemoved);
    } else {
      pending_->remove(q);
    }
    return existed ? SecureStatus::Success : SecureStatus::ItemNotFound;
  }

 private:
  SecureStatus findLocked(const SecureItemQuery& q, Bytes* data) {
    Bytes fromService;
    const Outcome looked = lookup(q, &fromService);
    if (looked == Outcome::Unavailable) return files_->find(q, data);

    Bytes mark;
    if (pending_->find(q, &mark) == SecureStatus::Success) {
      // Changed while the service was away: the files hold the item's latest state.
      Bytes fromFiles;
      const SecureStatus inFiles = files_->find(q, &fromFiles);
      const bool removed = std::string(mark.begin(), mark.end()) == kPendingRemoved;
      if (inFiles == SecureStatus::Success || removed) {
        const bool settled = inFiles == SecureStatus::Success ? store(q, fromFiles) == Outcome::Done
                                                              : clear(q) != Outcome::Unavailable;
        if (settled) pending_->remove(q);
        if (inFiles == SecureStatus::Success && data) *data = fromFiles;
        return inFiles;
      }
      // Written while away, then the files went: the service's copy is all that is left.
      pending_->remove(q);
    }
    if (looked == Outcome::Found) {
      Bytes fromFiles;
      if (files_->find(q, &fromFiles) != SecureStatus::Success) {
        files_->add(q, fromService);  // the copy for a session without the service
      } else if (fromFiles != fromService) {
        files_->update(q, fromService);
      }
      if (data) *data = std::move(fromService);
      return SecureStatus::Success;
    }
    // Only in the files (written before the service was there): it moves into the service.
    Bytes fromFiles;
    const SecureStatus inFiles = files_->find(q, &fromFiles);
    if (inFiles == SecureStatus::Success) {
      store(q, fromFiles);
      if (data) *data = std::move(fromFiles);
    }
    return inFiles;
  }

  SecureStatus write(const SecureItemQuery& q, const Bytes& data, bool exists) {
    SecureStatus inFiles = exists ? files_->update(q, data) : files_->add(q, data);
    if (inFiles == SecureStatus::ItemNotFound) inFiles = files_->add(q, data);
    if (inFiles == SecureStatus::DuplicateItem) inFiles = files_->update(q, data);
    if (store(q, data) == Outcome::Done) {
      pending_->remove(q);
      return SecureStatus::Success;
    }
    mark(q, kPendingSet);
    return inFiles;
  }

  void mark(const SecureItemQuery& q, const std::string& what) {
    const std::string text = what;
    const Bytes value(text.begin(), text.end());
    if (pending_->update(q, value) == SecureStatus::ItemNotFound) pending_->add(q, value);
  }

  // --- the service, on the bus thread -----------------------------------------------------

  // Each call owns copies of what it needs: a call that outlives its time limit may still run.
  Outcome lookup(const SecureItemQuery& q, Bytes* data) {
    auto found = std::make_shared<Bytes>();
    const Outcome outcome = call([app = options_.appKey, q, found](GCancellable* cancellable, GError** error) {
      SecretValuePtr value(
          secret_password_lookupv_binary_sync(schema(), attributesOf(app, q).get(), cancellable, error));
      if (!value) return Outcome::NotFound;
      gsize size = 0;
      const gchar* bytes = secret_value_get(value.get(), &size);
      found->assign(bytes, bytes + size);
      return Outcome::Found;
    });
    if (outcome == Outcome::Found) *data = *found;
    return outcome;
  }

  Outcome store(const SecureItemQuery& q, const Bytes& data) {
    return call([app = options_.appKey, q, data](GCancellable* cancellable, GError** error) {
      SecretValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                            static_cast<gssize>(data.size()), "application/octet-stream"));
      const std::string label = "Kelvane " + q.account + " (" + app + ")";
      const bool ok = secret_password_storev_binary_sync(schema(), attributesOf(app, q).get(),
                                                         SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                                         cancellable, error);
      return ok ? Outcome::Done : Outcome::Unavailable;
    });
  }

  // libsecret's own clearing, which inside a sandbox goes where its lookups and stores go. It
  // runs on the keyring thread's own context rather than a loop of libsecret's: what its item
  // proxies leave to be freed there afterwards is freed as that loop goes on.
  Outcome clear(const SecureItemQuery& q) {
    return call([app = options_.appKey, q](GCancellable* cancellable, GError** error) {
      struct Wait {
        bool done = false;
        GError* error = nullptr;
      } wait;
      secret_password_clearv(
          schema(), attributesOf(app, q).get(), cancellable,
          [](GObject*, GAsyncResult* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            secret_password_clear_finish(result, &w->error);  // false without an error: nothing to remove
            w->done = true;
          },
          &wait);
      GMainContext* context = g_main_context_get_thread_default();
      while (!wait.done) g_main_context_iteration(context, TRUE);
      if (wait.error) g_propagate_error(error, wait.error);
      return Outcome::Done;
    });
  }

  // Runs one libsecret call on the keyring's thread, within the time limit; past it, the call
  // is cancelled. An error means the service is away (or locked and unable to ask for its
  // password): the files serve, said once. One call at a time: while an earlier one has not
  // come back, the keyring is not asked again.
  template <class Call>
  Outcome call(Call body) {
    if (options_.appKey.empty()) return unavailable("the app has no CFBundleIdentifier to key its items by");
    if (!busAddress(BusKind::Session)) return unavailable("no session bus");
    if (inFlight_->exchange(true)) return unavailable("an earlier call has not come back");
    struct Result {
      std::mutex mutex;
      Outcome outcome = Outcome::Unavailable;
      std::string problem = "no answer in time";
    };
    auto result = std::make_shared<Result>();
    std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), GObjectUnref());
    const bool finished = keyring_->invokeAndWait(
        [result, inFlight = inFlight_, cancellable, body = std::move(body)] {
          struct Done {
            std::shared_ptr<std::atomic<bool>> flag;
            ~Done() { flag->store(false); }
          } done{inFlight};
          GError* raw = nullptr;
          const Outcome outcome = body(cancellable.get(), &raw);
          GErrorPtr error(raw);
          std::lock_guard<std::mutex> lock(result->mutex);
          if (error) {
            result->problem = error->message;
            // The next call connects afresh: the service may come back under the same name.
            secret_service_disconnect();
            return;
          }
          result->outcome = outcome;
        },
        options_.timeout);
    Outcome outcome = Outcome::Unavailable;
    std::string problem = "no answer in " + std::to_string(options_.timeout.count()) + " ms";
    if (finished) {
      std::lock_guard<std::mutex> lock(result->mutex);
      outcome = result->outcome;
      problem = result->problem;
    } else {
      g_cancellable_cancel(cancellable.get());  // a prompt nobody answers is dismissed
    }
    if (outcome == Outcome::Unavailable) return unavailable(problem);
    if (wasAway_.exchange(false)) logLine("Secure storage: the Secret Service is back; items move into it");
    return outcome;
  }

  Outcome unavailable(const std::string& why) {
    if (!wasAway_.exchange(true))
      logLine("Secure storage: no Secret Service (" + why + "); items stay in the private files");
    return Outcome::Unavailable;
  }

  const SecretServiceOptions options_;
  std::shared_ptr<DesktopBus> keyring_;  // the keyring's own thread
  std::shared_ptr<SecureStorage> files_;
  std::shared_ptr<SecureStorage> pending_;
  std::mutex mutex_;  // one item operation at a time
  std::atomic<bool> wasAway_{false};
  std::shared_ptr<std::atomic<bool>> inFlight_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::string secretsAppKey(const std::optional<std::string>& bundleIdentifier) {
  if (bundleIdentifier && !bundleIdentifier->empty()) return *bundleIdentifier;
  if (auto sandbox = flatpakSandbox(); sandbox && sandbox->appId) return *sandbox->appId;
  return {};
}

std::shared_ptr<SecureStorage> makeSecretServiceStorage(SecretServiceOptions options,
                                                        std::shared_ptr<SecureStorage> files,
                                                        std::shared_ptr<SecureStorage> pending) {
  return std::make_shared<SecretServiceStorage>(std::move(options), std::move(files), std::move(pending));
}

}  // namespace kelvane::platform::desktop
