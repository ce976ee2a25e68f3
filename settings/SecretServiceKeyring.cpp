/*
 * Keeps one mail password per server and account as Secret Service items through libsecret's
 * synchronous calls. Each public method first builds a TCall, which checks that both names are
 * UTF-8 and opens the service under a TDeadline whose watcher thread cancels the shared
 * GCancellable once the timeout passes; a TCall that failed ends the method at once. Lookup and
 * Remove then search the items without unlocking them, while Store checks that the default
 * collection is unlocked. FromError turns every GError into Locked, NotReachable or Failed, and it
 * treats a cancelled deadline as a timeout whatever the error says.
 */
#include "settings/SecretServiceKeyring.h"

#include "settings/MailSettings.h"
#include "settings/ServerItem.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Built once on first use. The value-initialised attribute array leaves every entry after the two
// names null, which ends libsecret's attribute list.
const SecretSchema& Schema() {
  static const SecretSchema Built = [] {
    SecretSchema S{};
    S.name = TSecretServiceKeyring::KeyringSchemaName;
    S.flags = SECRET_SCHEMA_NONE;
    S.attributes[0] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
    S.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return S;
  }();
  return Built;
}

struct TObjectUnref {
  void operator()(gpointer Object) const { g_object_unref(Object); }
};
// Owning pointers that give back a GObject reference on destruction. A null pointer calls no
// deleter, so failed calls need no extra checks.
template <class T> using TObjectPtr = std::unique_ptr<T, TObjectUnref>;

struct TErrorFree {
  void operator()(GError* Error) const { g_error_free(Error); }
};
using TErrorPtr = std::unique_ptr<GError, TErrorFree>;

struct TItemListFree {
  // Frees the list and drops the reference each search result holds on its item.
  void operator()(GList* Items) const { g_list_free_full(Items, g_object_unref); }
};
using TItemList = std::unique_ptr<GList, TItemListFree>;

struct TTableUnref {
  void operator()(GHashTable* Table) const { g_hash_table_unref(Table); }
};

struct TValueUnref {
  void operator()(SecretValue* Value) const { secret_value_unref(Value); }
};

// Cancels the calls made with Cancellable() once Timeout has passed, from a thread of its own,
// since the calls themselves block the caller's thread.
class TDeadline {
public:
  explicit TDeadline(std::chrono::milliseconds Timeout)
      : FCancellable(g_cancellable_new()), FWatch([this, Timeout] {
          std::unique_lock<std::mutex> Lock(FMutex);
          // The predicate form also covers a destructor that sets FOver before this wait begins;
          // otherwise that notify would be lost and the thread would sleep the full timeout.
          if (!FWake.wait_for(Lock, Timeout, [this] { return FOver; }))
            g_cancellable_cancel(FCancellable.get());
        }) {}
  // Wakes the watcher and joins it, so a deadline that has not yet passed never cancels anything
  // after its call is done.
  ~TDeadline() {
    {
      std::lock_guard<std::mutex> Lock(FMutex);
      FOver = true;
    }
    FWake.notify_one();
    FWatch.join();
  }
  TDeadline(const TDeadline&) = delete;
  TDeadline& operator=(const TDeadline&) = delete;

  GCancellable* Cancellable() const { return FCancellable.get(); }

private:
  TObjectPtr<GCancellable> FCancellable;
  std::mutex FMutex;
  std::condition_variable FWake;
  bool FOver = false;
  // Declared last, so the mutex, condition, flag and cancellable all exist before the thread
  // starts using them.
  std::thread FWatch;
};

// Password stays empty; only Lookup fills it.
TKeyringResult Result(TKeyringStatus Status, std::string Message) {
  TKeyringResult R;
  R.Status = Status;
  R.Message = std::move(Message);
  return R;
}

// Errors that mean nobody (or nobody in time) answers on the bus, as against a keyring that
// answered and refused.
bool IsUnreachable(const GError* Error) {
  if (Error->domain == G_IO_ERROR)
    return Error->code == G_IO_ERROR_CANCELLED || Error->code == G_IO_ERROR_CLOSED ||
           Error->code == G_IO_ERROR_TIMED_OUT || Error->code == G_IO_ERROR_NOT_FOUND ||
           Error->code == G_IO_ERROR_CONNECTION_REFUSED || Error->code == G_IO_ERROR_BROKEN_PIPE;
  if (Error->domain == G_DBUS_ERROR)
    return Error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
           Error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || Error->code == G_DBUS_ERROR_NO_REPLY ||
           Error->code == G_DBUS_ERROR_TIMEOUT || Error->code == G_DBUS_ERROR_TIMED_OUT ||
           Error->code == G_DBUS_ERROR_DISCONNECTED || Error->code == G_DBUS_ERROR_NO_SERVER ||
           Error->code == G_DBUS_ERROR_SPAWN_FAILED ||
           Error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
           Error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
           Error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
           Error->code == G_DBUS_ERROR_SPAWN_SERVICE_INVALID;
  // Other domains, libsecret's own errors among them, count as a keyring that answered and
  // refused.
  return false;
}

TKeyringResult FromError(const GError* Error, const TDeadline& Deadline,
                         std::chrono::milliseconds Timeout) {
  // The order decides the status. Locked is checked first, then a passed deadline, whatever error
  // the cancelled call produced, then the unreachable codes. For example, a timeout of 5000 ms
  // reads "5 s." and one of 1500 ms reads "1500 ms.".
  if (g_error_matches(Error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    return Result(TKeyringStatus::Locked, "The keyring is locked.");
  if (g_cancellable_is_cancelled(Deadline.Cancellable()))
    return Result(TKeyringStatus::NotReachable,
                  "The keyring did not answer within " +
                      (Timeout.count() % 1000 == 0 ? std::to_string(Timeout.count() / 1000) + " s."
                                                   : std::to_string(Timeout.count()) + " ms."));
  if (IsUnreachable(Error))
    return Result(TKeyringStatus::NotReachable,
                  std::string("The keyring cannot be reached: ") + Error->message);
  return Result(TKeyringStatus::Failed, std::string("The keyring refused: ") + Error->message);
}

bool IsAttributeText(const std::string& Text) {
  // The explicit length makes a zero byte inside the text fail validation as well.
  return g_utf8_validate(Text.data(), static_cast<gssize>(Text.size()), nullptr);
}

// One call's worth of keyring: the deadline, the service, and the attributes of the item.
class TCall {
public:
  // The attribute table holds pointers into HostItem's and Account's buffers, not copies, so both
  // strings must outlive the TCall; each public method passes its own parameters, which do.
  TCall(const std::string& HostItem, const std::string& Account, std::chrono::milliseconds Timeout)
      : FDeadline(Timeout), FTimeout(Timeout),
        FAttributes(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(FAttributes.get(), const_cast<char*>("server"),
                        const_cast<char*>(HostItem.c_str()));
    g_hash_table_insert(FAttributes.get(), const_cast<char*>("user"),
                        const_cast<char*>(Account.c_str()));
    // On failure the service is never opened and FService stays null; callers must check Failed
    // first.
    if (!IsAttributeText(HostItem) || !IsAttributeText(Account)) {
      FFailure = Result(TKeyringStatus::Failed,
                        "The server or account name is not UTF-8 text and cannot be kept in "
                        "the keyring.");
      return;
    }
    GError* Error = nullptr;
    // Opening the session happens under the deadline too, so a service that hangs while starting
    // counts against the same timeout as the later calls.
    FService.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, Cancellable(), &Error));
    TErrorPtr Owned(Error);
    if (FService)
      return;
    // Whatever keeps the service from being opened, the keyring is out of reach.
    if (Error != nullptr && g_cancellable_is_cancelled(Cancellable()))
      FFailure = FromError(Error, FDeadline, FTimeout);
    else
      FFailure =
          Result(TKeyringStatus::NotReachable,
                 Error != nullptr ? std::string("The keyring cannot be reached: ") + Error->message
                                  : std::string("The keyring cannot be reached."));
  }

  // Set when the call cannot go on.
  bool Failed() const { return FFailure.Status != TKeyringStatus::Ok; }
  const TKeyringResult& Failure() const { return FFailure; }

  GCancellable* Cancellable() const { return FDeadline.Cancellable(); }
  SecretService* Service() const { return FService.get(); }
  GHashTable* Attributes() const { return FAttributes.get(); }

  TKeyringResult Error(const GError* Error) const { return FromError(Error, FDeadline, FTimeout); }

  // The items of this server and account, locked ones included; nothing is unlocked.
  TItemList Search(TKeyringResult& Failure) const {
    GError* Error = nullptr;
    // An empty result is a null GList with no error, which becomes NotFound. Callers therefore get
    // a non-empty list whenever Failure stays Ok.
    TItemList Items(secret_service_search_sync(Service(), &Schema(), Attributes(),
                                               SECRET_SEARCH_ALL, Cancellable(), &Error));
    TErrorPtr Owned(Error);
    if (Error != nullptr)
      Failure = this->Error(Error);
    else if (!Items)
      Failure = Result(TKeyringStatus::NotFound, "No password is kept in the keyring.");
    return Items;
  }

private:
  // Members are destroyed in reverse order, so the service and table are released before the
  // deadline stops its watcher thread.
  TDeadline FDeadline;
  std::chrono::milliseconds FTimeout;
  std::unique_ptr<GHashTable, TTableUnref> FAttributes;
  TObjectPtr<SecretService> FService;
  // Stays Ok unless the constructor records a failure.
  TKeyringResult FFailure = Result(TKeyringStatus::Ok, "");
};

bool AnyLocked(GList* Items) {
  for (GList* It = Items; It != nullptr; It = It->next)
    if (secret_item_get_locked(SECRET_ITEM(It->data)))
      return true;
  return false;
}

} // namespace

TSecretServiceKeyring::TSecretServiceKeyring(std::chrono::milliseconds Timeout)
    : FTimeout(Timeout) {}

std::string TSecretServiceKeyring::ItemLabel(const std::string& HostItem,
                                             const std::string& Account) {
  TMailSettings Settings;
  TServerItemError Unused;
  const bool Parsed = ParseServerItem(HostItem, Settings, Unused);
  return "QZ Veltrane: " + Account + " on " +
         (!Parsed || Settings.Host.empty() ? HostItem : Settings.Host);
}

TKeyringResult TSecretServiceKeyring::Lookup(const std::string& HostItem,
                                             const std::string& Account) {
  TCall Call(HostItem, Account, FTimeout);
  if (Call.Failed())
    return Call.Failure();
  TKeyringResult Failure = Result(TKeyringStatus::Ok, "");
  TItemList Items = Call.Search(Failure);
  if (Failure.Status != TKeyringStatus::Ok)
    return Failure;
  SecretItem* Open = nullptr;
  // The first unlocked match wins. If matches exist but all are locked, the result is Locked
  // rather than NotFound.
  for (GList* It = Items.get(); It != nullptr && Open == nullptr; It = It->next)
    if (!secret_item_get_locked(SECRET_ITEM(It->data)))
      Open = SECRET_ITEM(It->data);
  if (Open == nullptr)
    return Result(TKeyringStatus::Locked, "The keyring holding the password is locked.");
  GError* Error = nullptr;
  if (!secret_item_load_secret_sync(Open, Call.Cancellable(), &Error)) {
    TErrorPtr Owned(Error);
    return Error != nullptr ? Call.Error(Error)
                            : Result(TKeyringStatus::Failed, "The keyring gave no password.");
  }
  // The item hands out its own reference to the value, which this pointer gives back.
  std::unique_ptr<SecretValue, TValueUnref> Value(secret_item_get_secret(Open));
  if (!Value)
    return Result(TKeyringStatus::Failed, "The keyring gave no password.");
  gsize Size = 0;
  const gchar* Bytes = secret_value_get(Value.get(), &Size);
  TKeyringResult Found = Result(TKeyringStatus::Ok, "");
  // Copied with its size, so passwords with zero bytes come back whole.
  Found.Password.assign(Bytes, Size);
  return Found;
}

TKeyringResult TSecretServiceKeyring::Store(const std::string& HostItem, const std::string& Account,
                                            const std::string& Password) {
  TCall Call(HostItem, Account, FTimeout);
  if (Call.Failed())
    return Call.Failure();
  // Storing into a locked collection would make the Secret Service prompt for its password.
  GError* Error = nullptr;
  // Fetched without loading its items; the lock state alone is needed.
  TObjectPtr<SecretCollection> Collection(
      secret_collection_for_alias_sync(Call.Service(), SECRET_COLLECTION_DEFAULT,
                                       SECRET_COLLECTION_NONE, Call.Cancellable(), &Error));
  TErrorPtr OwnedCollectionError(Error);
  if (Error != nullptr)
    return Call.Error(Error);
  if (!Collection)
    return Result(TKeyringStatus::Failed, "The keyring has no default collection to keep the "
                                          "password in.");
  if (secret_collection_get_locked(Collection.get()))
    return Result(TKeyringStatus::Locked, "The keyring is locked.");

  std::unique_ptr<SecretValue, TValueUnref> Value(
      secret_value_new(Password.data(), static_cast<gssize>(Password.size()), "text/plain"));
  const std::string Label = ItemLabel(HostItem, Account);
  // A GError out parameter must be null before each call; the earlier error, if any, has already
  // returned.
  Error = nullptr;
  // libsecret updates an item whose attributes already match in the collection instead of adding a
  // second one; this gives the replacing behaviour the interface promises.
  const bool Stored = secret_service_store_sync(Call.Service(), &Schema(), Call.Attributes(),
                                                SECRET_COLLECTION_DEFAULT, Label.c_str(),
                                                Value.get(), Call.Cancellable(), &Error);
  TErrorPtr Owned(Error);
  if (!Stored)
    return Error != nullptr ? Call.Error(Error)
                            : Result(TKeyringStatus::Failed, "The keyring did not keep it.");
  return Result(TKeyringStatus::Ok, "");
}

TKeyringResult TSecretServiceKeyring::Remove(const std::string& HostItem,
                                             const std::string& Account) {
  TCall Call(HostItem, Account, FTimeout);
  if (Call.Failed())
    return Call.Failure();
  TKeyringResult Failure = Result(TKeyringStatus::Ok, "");
  TItemList Items = Call.Search(Failure);
  if (Failure.Status != TKeyringStatus::Ok)
    return Failure;
  // All or nothing: removing the open copies would leave the locked one to be found later.
  if (AnyLocked(Items.get()))
    return Result(TKeyringStatus::Locked, "The keyring holding the password is locked.");
  // Deletion stops at the first failure, and items deleted before it stay deleted.
  for (GList* It = Items.get(); It != nullptr; It = It->next) {
    GError* Error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(It->data), Call.Cancellable(), &Error)) {
      TErrorPtr Owned(Error);
      return Error != nullptr ? Call.Error(Error)
                              : Result(TKeyringStatus::Failed, "The keyring kept the password.");
    }
  }
  return Result(TKeyringStatus::Ok, "");
}
