// Secure items in the desktop's Secret Service (libsecret), each an item of the default
// collection with the attributes "class", "service" and "account".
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
#include "platform/Log.h"

namespace kelvane::platform::desktop {

namespace {

constexpr auto kSecretTimeout = std::chrono::seconds(10);
constexpr int kSecretCallTimeoutMs = 5000;
constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kPendingSet = "set";
constexpr const char* kPendingRemoved = "removed";

const SecretSchema* schema() {
  static const SecretSchema s = {"org.kelvane.SecureItem",
                                 SECRET_SCHEMA_NONE,
                                 {{"class", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

Attributes attributesOf(const SecureItemQuery& q) {
  Attributes a(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(a.get(), g_strdup("class"), g_strdup(q.itemClass.c_str()));
  g_hash_table_insert(a.get(), g_strdup("service"), g_strdup(q.service.c_str()));
  g_hash_table_insert(a.get(), g_strdup("account"), g_strdup(q.account.c_str()));
  return a;
}

enum class Outcome { Found, NotFound, Done, Unavailable };

class SecretServiceStorage final : public SecureStorage {
 public:
  SecretServiceStorage(std::shared_ptr<DesktopBus> bus, std::shared_ptr<SecureStorage> files,
                       std::shared_ptr<SecureStorage> pending)
      : bus_(std::move(bus)), files_(std::move(files)), pending_(std::move(pending)) {}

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
    const Outcome outcome = call([q, found](GError** error) {
      SecretValuePtr value(secret_password_lookupv_binary_sync(schema(), attributesOf(q).get(), nullptr, error));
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
    return call([q, data](GError** error) {
      SecretValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                            static_cast<gssize>(data.size()), "application/octet-stream"));
      const std::string label = "Kelvane " + q.account;
      const bool ok = secret_password_storev_binary_sync(schema(), attributesOf(q).get(), SECRET_COLLECTION_DEFAULT,
                                                         label.c_str(), value.get(), nullptr, error);
      return ok ? Outcome::Done : Outcome::Unavailable;
    });
  }

  Outcome clear(const SecureItemQuery& q) {
    std::weak_ptr<DesktopBus> weak = bus_;
    return call([q, weak](GError** error) {
      // Straight on the bus: libsecret's own clearing loses memory (0.20) in the item proxies
      // it makes.
      auto bus = weak.lock();
      GDBusConnection* connection = bus ? bus->connection(BusKind::Session) : nullptr;
      if (!connection) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "no session bus");
        return Outcome::Unavailable;
      }
      GVariantBuilder attributes;
      g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
      g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema()->name);
      g_variant_builder_add(&attributes, "{ss}", "class", q.itemClass.c_str());
      g_variant_builder_add(&attributes, "{ss}", "service", q.service.c_str());
      g_variant_builder_add(&attributes, "{ss}", "account", q.account.c_str());
      GVariantPtr found(g_dbus_connection_call_sync(
          connection, kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
          g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE,
          kSecretCallTimeoutMs, nullptr, error));
      if (!found) return Outcome::Unavailable;
      // The unlocked items; a locked one would need a prompt, and stays.
      GVariantPtr unlocked(g_variant_get_child_value(found.get(), 0));
      for (gsize i = 0; i < g_variant_n_children(unlocked.get()); ++i) {
        GVariantPtr path(g_variant_get_child_value(unlocked.get(), i));
        GVariantPtr deleted(g_dbus_connection_call_sync(
            connection, kSecrets, g_variant_get_string(path.get(), nullptr), "org.freedesktop.Secret.Item", "Delete",
            nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kSecretCallTimeoutMs, nullptr, error));
        if (!deleted) return Outcome::Unavailable;
      }
      return Outcome::Done;
    });
  }

  // Runs one libsecret call on the bus thread, within a time limit. An error means the service
  // is away (or locked and unable to ask for its password): the files serve, said once.
  template <class Call>
  Outcome call(Call body) {
    if (!busAddress(BusKind::Session)) return unavailable("no session bus");
    struct Result {
      std::mutex mutex;
      Outcome outcome = Outcome::Unavailable;
      std::string problem = "no answer in time";
    };
    auto result = std::make_shared<Result>();
    const bool finished = bus_->invokeAndWait(
        [result, body = std::move(body)] {
          GError* raw = nullptr;
          const Outcome outcome = body(&raw);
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
        kSecretTimeout);
    Outcome outcome = Outcome::Unavailable;
    std::string problem = "no answer in time";
    if (finished) {
      std::lock_guard<std::mutex> lock(result->mutex);
      outcome = result->outcome;
      problem = result->problem;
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

  std::shared_ptr<DesktopBus> bus_;
  std::shared_ptr<SecureStorage> files_;
  std::shared_ptr<SecureStorage> pending_;
  std::mutex mutex_;  // one item operation at a time
  std::atomic<bool> wasAway_{false};
};

}  // namespace

std::shared_ptr<SecureStorage> makeSecretServiceStorage(std::shared_ptr<DesktopBus> bus,
                                                        std::shared_ptr<SecureStorage> files,
                                                        std::shared_ptr<SecureStorage> pending) {
  return std::make_shared<SecretServiceStorage>(std::move(bus), std::move(files), std::move(pending));
}

}  // namespace kelvane::platform::desktop
