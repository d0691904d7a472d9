#include "platform/secrets.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include "core/state_file.hpp"

namespace nt::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* k_secrets_bus_name = "org.freedesktop.secrets";

// The items of the application, found by the kind of secret and its id.
const SecretSchema* secret_schema() {
    static const SecretSchema schema = {
        "org.noraltac.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"id", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};

struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

struct ObjectListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ObjectList = std::unique_ptr<GList, ObjectListFree>;

std::string error_text(const GError* error, std::string_view fallback) {
    if (error == nullptr || error->message == nullptr)
        return std::string(fallback);
    return error->message;
}

bool session_bus_named() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return true;
    // GLib falls back to the per-user bus socket; without either it would try to start a
    // bus of its own, which this check must never do.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/')
        return false;
    std::error_code ignored;
    return fs::is_socket(fs::path(runtime) / "bus", ignored);
}

bool bus_call_says_yes(GDBusConnection* bus, const char* method, const char* name) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        name != nullptr ? g_variant_new("(s)", name) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &raw));
    ErrorPtr error(raw);
    if (!reply)
        return false;
    if (name != nullptr) {
        gboolean owned = FALSE;
        g_variant_get(reply.get(), "(b)", &owned);
        return owned != FALSE;
    }
    // ListActivatableNames: look for the Secret Service among them.
    GVariantIter* names = nullptr;
    g_variant_get(reply.get(), "(as)", &names);
    bool found = false;
    const gchar* each = nullptr;
    while (g_variant_iter_loop(names, "&s", &each))
        if (g_strcmp0(each, k_secrets_bus_name) == 0)
            found = true;
    g_variant_iter_free(names);
    return found;
}

// libsecret keeps one proxy of the service, bound to the owner it first met; a keyring
// started anew (another owner) would never be reached through it. Such a proxy is let go,
// and the next call makes a new one.
void forget_service_of_another_owner(GDBusConnection* bus) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", k_secrets_bus_name), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
    ErrorPtr error(raw);
    if (!reply)
        return;
    const gchar* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    static std::mutex mutex;
    static std::string last_owner;
    std::lock_guard hold(mutex);
    if (!last_owner.empty() && last_owner != owner)
        secret_service_disconnect();
    last_owner = owner;
}

std::string item_label(const SecretShelf& shelf, std::string_view id) {
    std::string label = shelf.label;
    label += ' ';
    label += id;
    return label;
}

TextResult<void> service_store(const SecretShelf& shelf, const std::string& id,
                               std::string_view secret) {
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                    "text/plain"));
    GError* raw = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        secret_schema(), SECRET_COLLECTION_DEFAULT, item_label(shelf, id).c_str(), value.get(),
        nullptr, &raw, "kind", shelf.kind.c_str(), "id", id.c_str(), nullptr);
    ErrorPtr error(raw);
    if (!stored)
        return text_error("the secret could not be stored in the keyring: " +
                          error_text(error.get(), "no reason given"));
    return {};
}

TextResult<std::optional<std::string>> service_lookup(const SecretShelf& shelf,
                                                      const std::string& id) {
    GError* raw = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(secret_schema(), nullptr, &raw, "kind",
                                                      shelf.kind.c_str(), "id", id.c_str(),
                                                      nullptr));
    ErrorPtr error(raw);
    if (error)
        return text_error("the keyring could not be read: " + error_text(error.get(), ""));
    if (!value)
        return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
}

// What the service holds for `id`, without unlocking anything. A locked item, or nothing
// found while a collection is locked (its items may not be searchable), is `locked`.
FoundSecret service_find(const SecretShelf& shelf, const std::string& id) {
    const auto failed = [](const GError* error) {
        return FoundSecret{{}, KeyringTrouble::failed, error_text(error, "no reason given")};
    };
    GError* raw = nullptr;
    std::unique_ptr<SecretService, ObjectUnref> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!service)
        return failed(error.get());
    std::unique_ptr<GHashTable, TableUnref> attributes(secret_attributes_build(
        secret_schema(), "kind", shelf.kind.c_str(), "id", id.c_str(), nullptr));
    ObjectList items(secret_service_search_sync(service.get(), secret_schema(), attributes.get(),
                                                SECRET_SEARCH_ALL, nullptr, &raw));
    error.reset(raw);
    if (error)
        return failed(error.get());
    bool locked = false;
    for (GList* each = items.get(); each != nullptr; each = each->next) {
        auto* item = static_cast<SecretItem*>(each->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
            error.reset(raw);
            return failed(error.get());
        }
        ValuePtr value(secret_item_get_secret(item));
        if (value) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            return FoundSecret{std::string(bytes, length), {}, {}};
        }
    }
    if (!locked && secret_service_load_collections_sync(service.get(), nullptr, &raw)) {
        ObjectList collections(secret_service_get_collections(service.get()));
        for (GList* each = collections.get(); each != nullptr; each = each->next)
            locked = locked || secret_collection_get_locked(static_cast<SecretCollection*>(each->data));
    } else if (raw != nullptr) {
        error.reset(raw);
        return failed(error.get());
    }
    if (locked)
        return FoundSecret{{}, KeyringTrouble::locked, {}};
    return {};
}

TextResult<void> service_remove(const SecretShelf& shelf, const std::string& id) {
    GError* raw = nullptr;
    (void)secret_password_clear_sync(secret_schema(), nullptr, &raw, "kind", shelf.kind.c_str(),
                                     "id", id.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error)
        return text_error("the secret could not be removed from the keyring: " +
                          error_text(error.get(), ""));
    return {};
}

TextResult<void> file_remove_id(const SecretShelf& shelf, std::string_view id) {
    auto map = NT_TRY(read_secret_file(shelf));
    const auto found = map.find(id);
    if (found == map.end())
        return {};
    map.erase(found);
    return write_secret_file(shelf, map);
}

}  // namespace

bool secret_service_answers() {
    if (!session_bus_named())
        return false;
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!bus)
        return false;
    if (bus_call_says_yes(bus.get(), "NameHasOwner", k_secrets_bus_name)) {
        forget_service_of_another_owner(bus.get());
        return true;
    }
    return bus_call_says_yes(bus.get(), "ListActivatableNames", nullptr);
}

SecretBackend current_secret_backend() {
    return secret_service_answers() ? SecretBackend::service : SecretBackend::file;
}

TextResult<void> store_secret(const SecretShelf& shelf, std::string_view id,
                              std::string_view secret) {
    const std::string key(id);
    if (secret_service_answers()) {
        auto stored = service_store(shelf, key, secret);
        // A copy written while no service answered must not stay in the file.
        if (stored)
            return file_remove_id(shelf, id);
        if (!shelf.file_when_keyring_refuses)
            return stored;
    }
    auto map = NT_TRY(read_secret_file(shelf));
    map.insert_or_assign(key, std::string(secret));
    return write_secret_file(shelf, map);
}

TextResult<std::optional<std::string>> lookup_secret(const SecretShelf& shelf,
                                                     std::string_view id) {
    const std::string key(id);
    if (secret_service_answers()) {
        auto found = NT_TRY(service_lookup(shelf, key));
        if (found)
            return found;
    }
    auto map = NT_TRY(read_secret_file(shelf));
    const auto it = map.find(id);
    if (it == map.end())
        return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
}

KeyringSecret find_keyring_secret(const SecretShelf& shelf, std::string_view id) {
    // Without any session bus no keyring was ever there to keep it: a secret in neither
    // place is gone. With a bus whose keyring does not answer, it may be in that keyring.
    if (secret_service_answers()) {
        FoundSecret found = service_find(shelf, std::string(id));
        const bool looked_in = !found.trouble;
        return KeyringSecret{std::move(found), looked_in};
    }
    KeyringSecret out;
    if (session_bus_named())
        out.found.trouble = KeyringTrouble::missing;
    return out;
}

TextResult<void> store_keyring_secret(const SecretShelf& shelf, std::string_view id,
                                      std::string_view secret) {
    if (!secret_service_answers())
        return text_error("no keyring answers on the session bus");
    return service_store(shelf, std::string(id), secret);
}

TextResult<FoundSecret> find_secret(const SecretShelf& shelf, std::string_view id) {
    FoundSecret found = find_keyring_secret(shelf, id).found;
    if (found.secret)
        return found;
    auto map = NT_TRY(read_secret_file(shelf));
    if (const auto it = map.find(id); it != map.end())
        return FoundSecret{it->second, {}, {}};
    return found;
}

TextResult<void> remove_secret(const SecretShelf& shelf, std::string_view id) {
    if (secret_service_answers())
        NT_TRY(service_remove(shelf, std::string(id)));
    return file_remove_id(shelf, id);
}

// ---- The file form -----------------------------------------------------------------------

TextResult<SecretMap> deserialize_secret_map(std::string_view text) {
    nlohmann::json value;
    try {
        // The parser allows only white space after the value, and refuses ill-formed UTF-8.
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return text_error(e.what());
    }
    if (!value.is_object())
        return text_error("the secrets are not a JSON object");
    SecretMap map;
    for (auto& [key, secret] : value.items()) {
        if (!secret.is_string())
            return text_error("a secret is not a JSON string");
        map.insert_or_assign(key, secret.get<std::string>());
    }
    return map;
}

std::string serialize_secret_map(const SecretMap& map) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [id, secret] : map)
        object[id] = secret;
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

TextResult<SecretMap> read_secret_file(const SecretShelf& shelf) {
    auto text = read_text_if_present(shelf.file);
    if (!text) {
        if (text.error() == std::errc::illegal_byte_sequence)
            return text_error(shelf.unreadable_message);
        return text_error(text.error().message());
    }
    if (!*text)
        return SecretMap{};
    auto map = deserialize_secret_map(**text);
    if (!map)
        return text_error(shelf.unreadable_message);
    return map;
}

TextResult<void> write_secret_file(const SecretShelf& shelf, const SecretMap& map) {
    if (map.empty()) {
        std::error_code error;
        fs::remove(shelf.file, error);
        if (error && error != std::errc::no_such_file_or_directory)
            return text_error(error.message());
        return {};
    }
    const std::string text = serialize_secret_map(map);
    if (auto written = write_json_file(shelf.file, text, WriteMode::durable, FileAccess::secret);
        !written)
        return text_error(written.error().message());
    return {};
}

}  // namespace nt::platform
