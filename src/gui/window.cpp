#include "gui/window.hpp"

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/url/url.hpp"
#include "gui/gtk_thread.hpp"
#include "shell/db_state.hpp"
#include "shell/dispatcher.hpp"
#include "shell/window_commands.hpp"
#include "web/thumbs/picture_answer.hpp"
#include "web/thumbs/picture_cache_app.hpp"

namespace nt::gui {

namespace {

// Runs in the bridge's own script world of the top frame: the only place where the command
// handler can be reached. The page hands it calls as "noraltac-call" events on the document
// (detail: JSON text {id, command, args}) and hears the answers as "noraltac-reply" events
// (detail: JSON text {id, reply}). Frames made by page script never get this world's script,
// and their own main world has no handler, so they have no way to the native side.
constexpr const char* k_bridge_world_script = R"JS((function () {
  "use strict";
  var handler = window.webkit.messageHandlers.noraltac;
  function send(id, reply) {
    document.dispatchEvent(new CustomEvent("noraltac-reply", { detail: JSON.stringify({ id: id, reply: reply }) }));
  }
  function failure(error) {
    return { fail: String(error && error.message ? error.message : error) };
  }
  document.addEventListener("noraltac-call", function (event) {
    var detail = event.detail, message;
    if (typeof detail !== "string") return;
    try { message = JSON.parse(detail); } catch (error) { return; }
    if (!message || typeof message.id !== "number") return;
    var id = message.id, posted;
    try {
      posted = handler.postMessage({ command: message.command, args: message.args });
    } catch (error) {
      send(id, failure(error));
      return;
    }
    posted.then(function (reply) { send(id, reply); }, function (error) { send(id, failure(error)); });
  });
})();)JS";

bool is_app_page_uri(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(k_app_origin_prefix);
}

// What the window hands back to the page from its reader frames, which run none of the page's
// listeners: a followed link to a jump of the frame's own document ({url}) and a key left
// unhandled there ({key, code, ctrlKey, shiftKey, altKey, metaKey, repeat}).
constexpr std::string_view k_frame_link_event = "frame-link";
constexpr std::string_view k_frame_key_event = "frame-key";
constexpr std::string_view k_frame_jump_prefix = "about:srcdoc#";
// The page's word that a link inside one of those frames has the focus ({link: true}) or no
// longer has it ({link: false}): while one has, the keys the page gives a meaning there (Space
// on a picture link, Up and Down in quick look) must reach the page before WebKit scrolls the
// frame with them.
constexpr std::string_view k_frame_focus_call = "frame-focus";
// The page's own lookup of the address a link of those frames stands for.
constexpr const char* k_link_address_script =
    "typeof window.__NORAL_LINK_ADDRESS__ === 'function' ? window.__NORAL_LINK_ADDRESS__(%s) : "
    "null";

// Only the addresses the reader keeps in an article leave it by the clipboard: absolute web
// and mail addresses.
std::optional<std::string> copyable_address(std::string_view text) {
    const auto url = url::parse_url(text);
    if (!url)
        return std::nullopt;
    const std::string_view scheme = url->scheme();
    if (((scheme == "http" || scheme == "https") && !url->host().empty()) ||
        (scheme == "mailto" && url->path().size() > 0))
        return url->href();
    return std::nullopt;
}

void copy_to_clipboard(const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
}

// The page's answer to the lookup: copied when it is an address the reader keeps.
void on_link_address(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        g_warning("the link's address could not be read: %s", error ? error->message : "");
        g_clear_error(&error);
        return;
    }
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        if (auto address = copyable_address(text))
            copy_to_clipboard(*address);
        g_free(text);
    }
    g_object_unref(value);
}

// Keys WebKit would spend on scrolling a reader frame while a link inside it has the focus.
bool key_for_focused_frame_link(const GdkEventKey* event) {
    if ((event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0)
        return false;
    switch (event->keyval) {
        case GDK_KEY_space:
        case GDK_KEY_KP_Space:
            return true;
        case GDK_KEY_Up:
        case GDK_KEY_Down:
        case GDK_KEY_KP_Up:
        case GDK_KEY_KP_Down:
            return (event->state & GDK_SHIFT_MASK) == 0;
        default:
            return false;
    }
}

bool has_scheme(std::string_view uri, std::string_view scheme) {
    return uri.size() > scheme.size() && uri[scheme.size()] == ':' &&
           g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0;
}

// The reply to one call, owned until it is answered. The page waits on it, so it is
// answered exactly once, and only on the GTK thread, like everything of WebKit.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        g_object_unref(context_);
        webkit_script_message_reply_unref(reply_);
    }

    // The envelope the page's bridge unwraps, as JSON text in a string: {"ok":V} for a
    // result, {"err":E} for a rejection. Text rather than a JavaScript value, because a value
    // crossing to the page loses the order of object keys on the way.
    void give(const shell::Answer& answer) {
        std::string envelope = answer.resolved ? R"({"ok":)" : R"({"err":)";
        envelope += answer.json;
        envelope += '}';
        JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Deletes the reply on the GTK thread, wherever the last owner lets go of it.
std::shared_ptr<PendingReply> share_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    return std::shared_ptr<PendingReply>(new PendingReply(reply, context), [](PendingReply* p) {
        if (on_gtk_thread())
            delete p;
        else
            post_to_gtk([p] { delete p; });
    });
}

void give_on_gtk(std::shared_ptr<PendingReply> reply, shell::Answer answer) {
    if (on_gtk_thread()) {
        reply->give(answer);
        return;
    }
    post_to_gtk([reply = std::move(reply), answer = std::move(answer)] { reply->give(answer); });
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        out = text;
        g_free(text);
    }
    g_object_unref(value);
    return out;
}

// The call's arguments: a missing or null `args` is an empty object; raw bytes are marked
// as such; anything else crosses as JSON.
std::optional<shell::CallArgs> call_args(JSCValue* message) {
    JSCValue* args = jsc_value_object_get_property(message, "args");
    std::optional<shell::CallArgs> out;
    if (jsc_value_is_undefined(args) || jsc_value_is_null(args)) {
        out.emplace();
    } else if (jsc_value_is_array_buffer(args) || jsc_value_is_typed_array(args)) {
        out = shell::CallArgs::bytes_payload();
    } else if (char* text = jsc_value_to_json(args, 0)) {
        if (auto parsed = json::parse_json(text))
            out.emplace(std::move(*parsed));
        g_free(text);
    }
    g_object_unref(args);
    return out;
}

SoupMessageHeaders* policy_headers(const std::string& content_policy, std::string_view media_type) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!media_type.empty())
        soup_message_headers_append(headers, "Content-Type", std::string(media_type).c_str());
    if (!content_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", content_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    return headers;
}

// The MIME type alone, without parameters such as the charset: the scheme response takes
// nothing else and would leave a script without a script type.
std::string essence_of(std::string_view media_type) {
    const auto end = media_type.find(';');
    std::string_view essence = media_type.substr(0, end);
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t'))
        essence.remove_suffix(1);
    return std::string(essence);
}

void finish_request(WebKitURISchemeRequest* request, int status, std::string body,
                    std::string_view media_type, const std::string& content_policy) {
    const gsize size = body.size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!media_type.empty())
        webkit_uri_scheme_response_set_content_type(response, essence_of(media_type).c_str());
    webkit_uri_scheme_response_set_http_headers(response,
                                                policy_headers(content_policy, media_type));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The names the page's keyboard events give to the keys it may be handed back.
std::string dom_key_of(guint keyval) {
    switch (keyval) {
        case GDK_KEY_Escape: return "Escape";
        case GDK_KEY_Delete: case GDK_KEY_KP_Delete: return "Delete";
        case GDK_KEY_BackSpace: return "Backspace";
        case GDK_KEY_Return: case GDK_KEY_KP_Enter: return "Enter";
        case GDK_KEY_Tab: case GDK_KEY_ISO_Left_Tab: return "Tab";
        case GDK_KEY_Up: case GDK_KEY_KP_Up: return "ArrowUp";
        case GDK_KEY_Down: case GDK_KEY_KP_Down: return "ArrowDown";
        case GDK_KEY_Left: return "ArrowLeft";
        case GDK_KEY_Right: return "ArrowRight";
        case GDK_KEY_Home: return "Home";
        case GDK_KEY_End: return "End";
        case GDK_KEY_Page_Up: return "PageUp";
        case GDK_KEY_Page_Down: return "PageDown";
        default: break;
    }
    if (keyval == GDK_KEY_KP_Space)
        return " ";
    const gunichar character = gdk_keyval_to_unicode(keyval);
    if (character < 0x20 || character == 0x7f || !g_unichar_isprint(character))
        return {};
    char text[8] = {};
    g_unichar_to_utf8(character, text);
    return text;
}

}  // namespace

struct MainWindow::Impl {
    shell::AppHandle app;
    PageSource source;
    MainWindowOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    int last_width = 0;
    int last_height = 0;
    // A move asked for by the page, started once the pointer moves with the button held:
    // a grab taken at the press itself would swallow the second click of a double click.
    bool drag_pending = false;
    double drag_x = 0;
    double drag_y = 0;
    // When the page's web process ended lately (monotonic microseconds), and the message
    // that asks what next while it is up.
    std::deque<gint64> web_process_ends;
    GtkWidget* page_failed_message = nullptr;
    bool recovering = false;
    guint after_end_source = 0;
    // The key held down, so that a key handed back to the page says whether it repeats.
    guint held_key = 0;
    // Whether a link inside a reader frame has the focus, as the page last said.
    bool frame_link_focused = false;

    Impl(shell::AppHandle a, PageSource s, MainWindowOptions o)
        : app(std::move(a)), source(std::move(s)), options(std::move(o)) {}

    bool showing_app_page() const { return is_app_page_uri(webkit_web_view_get_uri(view)); }

    void serve_app(WebKitURISchemeRequest* request) {
        // Only the one host; the path is what the page source knows.
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::optional<PageResponse> file;
        if (is_app_page_uri(uri) && path != nullptr && source.serve)
            file = source.serve(path);
        if (!file) {
            finish_request(request, 404, {}, "text/plain", source.content_policy);
            return;
        }
        finish_request(request, 200, std::move(file->body), file->media_type,
                       source.content_policy);
    }

    // The bridge: {command, args} in, one envelope out.
    void on_call(JSCValue* message, WebKitScriptMessageReply* reply) {
        auto pending = share_reply(reply, jsc_value_get_context(message));
        // Only the app's own page may call: the handler lives in the main world of this
        // view alone, and the view must be showing our origin right now.
        if (!showing_app_page()) {
            give_on_gtk(pending,
                        shell::reject_with_text("calls are accepted only from the app page"));
            return;
        }
        std::optional<std::string> name;
        std::optional<shell::CallArgs> args;
        if (jsc_value_is_object(message)) {
            name = string_property(message, "command");
            args = call_args(message);
        }
        if (!name || !args) {
            give_on_gtk(pending, shell::reject_with_text(
                                     "a call is an object {command: string, args: object}"));
            return;
        }
        if (*name == k_frame_focus_call) {
            const nlohmann::json* given = args->view().json();
            bool link = false;
            if (given != nullptr && given->is_object()) {
                const auto said = given->find("link");
                link = said != given->end() && said->is_boolean() && said->get<bool>();
            }
            frame_link_focused = link;
            give_on_gtk(pending, shell::Answer::resolve("null"));
            return;
        }
        if (shell::is_shell_command(*name)) {
            give_on_gtk(pending, answer_shell(*name, *args));
            return;
        }
        shell::Call call{*name, std::move(*args),
                         shell::Responder([pending](shell::Answer answer) mutable {
                             give_on_gtk(std::move(pending), std::move(answer));
                         }),
                         app};
        if (!shell::dispatch_command(std::move(call)))
            std::move(call.responder)
                .answer(shell::reject_with_text(shell::command_not_found_text(*name)));
    }

    // The shell's own commands, as far as the page's grants go; answered here on the GTK
    // thread, where the window lives.
    shell::Answer answer_shell(const std::string& name, const shell::CallArgs& args) {
        if (!app::shell_command_allowed(name, k_main_window_label, showing_app_page()))
            return shell::refuse_shell_command(name);
        nlohmann::json value = nlohmann::json::object();
        if (const nlohmann::json* given = args.view().json())
            value = *given;
        auto desktop = app.desktop();
        return shell::answer_shell_command(name, value, desktop.get(), app::app_version());
    }

    // The page hears of every change of size or state, so that the bar shows the right
    // maximise symbol.
    void window_changed() { emit_now(std::string(shell::k_window_resized_event), "null"); }

    // Only our own page is ever shown; web addresses open in the system's browser.
    bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return false;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri_text =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view uri = uri_text ? uri_text : "";
        const bool navigation = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
        if (navigation && is_app_page_uri(uri_text)) {
            webkit_policy_decision_use(decision);
            return true;
        }
        // The reader draws articles into sandboxed frames made from inline markup: such a
        // frame loads nothing from anywhere, and only a frame can have one.
        if (navigation && uri == "about:srcdoc") {
            webkit_policy_decision_use(decision);
            return true;
        }
        // Only what the person clicked: a page script cannot open browser tabs on its own.
        const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
        // WebKit runs none of the page's listeners inside a frame that may run no script, and
        // the page's policy lets such a frame go nowhere but to jumps within its own document.
        // So the reader makes each link of its frames such a jump, and a followed one is
        // handed to the page, which knows what it stands for. A mail link carries its address
        // in the jump, for the mail program: the page has no way to that.
        if (navigation && uri.starts_with(k_frame_jump_prefix)) {
            if (gesture)
                follow_jump(uri);
            webkit_policy_decision_ignore(decision);
            return true;
        }
        const bool external = has_scheme(uri, "http") || has_scheme(uri, "https") ||
                              (!navigation && (has_scheme(uri, "mailto") || has_scheme(uri, "tel")));
        if (external && gesture)
            g_app_info_launch_default_for_uri(uri_text, nullptr, nullptr);
        webkit_policy_decision_ignore(decision);
        return true;
    }

    // A followed link of a reader frame: a mail link to the mail program, any other to the
    // page.
    void follow_jump(std::string_view uri) {
        const std::string_view jump = uri.substr(k_frame_jump_prefix.size());
        if (has_scheme(jump, "mailto")) {
            const std::string address(jump);
            g_app_info_launch_default_for_uri(address.c_str(), nullptr, nullptr);
            return;
        }
        std::string payload = "{\"url\":";
        json::write_json_string_value(payload, uri);
        payload += '}';
        emit_now(std::string(k_frame_link_event), payload);
    }

    // A key the page left alone, handed back to it: keys pressed inside a reader frame never
    // reach the page's listeners, and the page passes them on when such a frame has the focus.
    void key_unhandled(const GdkEventKey* event) { hand_key_to_page(event); }

    // Before WebKit sees the key: while a link inside a reader frame has the focus, the keys
    // that would only scroll the frame go to the page instead, which takes them or scrolls the
    // frame itself.
    bool key_before_view(const GdkEventKey* event) {
        if (!frame_link_focused || !showing_app_page() || !key_for_focused_frame_link(event))
            return false;
        hand_key_to_page(event);
        return true;
    }

    void hand_key_to_page(const GdkEventKey* event) {
        const std::string key = dom_key_of(event->keyval);
        if (key.empty())
            return;
        const bool repeat = held_key == event->keyval;
        held_key = event->keyval;
        std::string payload = "{\"key\":";
        json::write_json_string_value(payload, key);
        std::string code;
        if (key.size() == 1 && g_ascii_isalpha(key[0]))
            code = std::string("Key") + static_cast<char>(g_ascii_toupper(key[0]));
        payload += ",\"code\":";
        json::write_json_string_value(payload, code);
        const auto flag = [&payload](const char* name, bool on) {
            payload += ",\"";
            payload += name;
            payload += on ? "\":true" : "\":false";
        };
        flag("ctrlKey", (event->state & GDK_CONTROL_MASK) != 0);
        flag("shiftKey", (event->state & GDK_SHIFT_MASK) != 0);
        flag("altKey", (event->state & GDK_MOD1_MASK) != 0);
        flag("metaKey", (event->state & (GDK_META_MASK | GDK_SUPER_MASK)) != 0);
        flag("repeat", repeat);
        payload += '}';
        emit_now(std::string(k_frame_key_event), payload);
    }

    // The menu of a link inside a reader frame: WebKit's own items would open (outside any
    // gesture, so the window drops it), copy, download or open in a window the frame's jump,
    // which stands for the link there. Opening goes the way of a click, and the address to
    // copy is the page's to say (a mail link carries it in the jump).
    void link_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
        if (!webkit_hit_test_result_context_is_link(hit) || !showing_app_page())
            return;
        const char* link = webkit_hit_test_result_get_link_uri(hit);
        if (link == nullptr || !std::string_view(link).starts_with(k_frame_jump_prefix))
            return;
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* entry = items; entry != nullptr; entry = entry->next) {
            auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
            WebKitContextMenuItem* ours = nullptr;
            switch (webkit_context_menu_item_get_stock_action(item)) {
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
                    ours = jump_item(item, link, "open-link", &Impl::open_jump);
                    break;
                case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
                    ours = jump_item(item, link, "copy-link-address", &Impl::copy_link_address);
                    break;
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
                case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
                    break;
                default:
                    continue;
            }
            if (ours != nullptr)
                webkit_context_menu_insert(menu, ours,
                                           g_list_index(webkit_context_menu_get_items(menu), item));
            webkit_context_menu_remove(menu, item);
        }
        g_list_free(items);
    }

    // An item in place of one of WebKit's own, under WebKit's own label, that hands the jump
    // to `act`.
    using JumpAction = void (Impl::*)(std::string_view);
    struct JumpItemData {
        Impl* impl;
        JumpAction act;
    };
    WebKitContextMenuItem* jump_item(WebKitContextMenuItem* stock, const char* jump,
                                     const char* name, JumpAction act) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkAction* stock_action = webkit_context_menu_item_get_action(stock);
        const char* label = stock_action != nullptr ? gtk_action_get_label(stock_action) : nullptr;
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (label == nullptr)
            return nullptr;
        GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE_STRING);
        g_signal_connect_data(
            action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer data) {
                const auto* given = static_cast<JumpItemData*>(data);
                (given->impl->*given->act)(g_variant_get_string(target, nullptr));
            }),
            new JumpItemData{this, act},
            +[](gpointer data, GClosure*) { delete static_cast<JumpItemData*>(data); },
            G_CONNECT_DEFAULT);
        WebKitContextMenuItem* item = webkit_context_menu_item_new_from_gaction(
            G_ACTION(action), label, g_variant_new_string(jump));
        g_object_unref(action);
        return item;
    }

    void open_jump(std::string_view jump) {
        if (jump.starts_with(k_frame_jump_prefix) && showing_app_page())
            follow_jump(jump);
    }

    void copy_link_address(std::string_view jump) {
        if (!jump.starts_with(k_frame_jump_prefix) || !showing_app_page())
            return;
        const std::string_view name = jump.substr(k_frame_jump_prefix.size());
        if (has_scheme(name, "mailto")) {
            if (auto address = copyable_address(name))
                copy_to_clipboard(*address);
            return;
        }
        std::string argument;
        json::write_json_string_value(argument, jump);
        gchar* script = g_strdup_printf(k_link_address_script, argument.c_str());
        webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr,
                                            &on_link_address, nullptr);
        g_free(script);
    }

    // Hides into the tray only when the library is open with close_to_tray on and a tray
    // host is there to bring the window back from; otherwise the close goes ahead.
    bool close_hides() const {
        const auto state = app.states().get<shell::DbState>();
        return state && state->close_to_tray.load() && options.can_hide_to_tray &&
               options.can_hide_to_tray();
    }

    void emit_now(const std::string& event, const std::string& payload) {
        if (!showing_app_page())
            return;
        std::string script =
            "if (typeof window.__NORAL_EVENT__ === 'function') window.__NORAL_EVENT__(";
        json::write_json_string_value(script, event);
        script += ',';
        script += payload;
        script += ");";
        webkit_web_view_evaluate_javascript(view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    // The page's web process ended: the window would stay frozen on a dead page (its bar
    // too, which the page draws), so the page is loaded again, or the person is asked once
    // the ends come too often.
    void web_process_ended(WebKitWebProcessTerminationReason reason) {
        frame_link_focused = false;
        // Ended on our own request: whoever asked knows what follows.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
            return;
        const gint64 now = g_get_monotonic_time();
        const gint64 span = static_cast<gint64>(k_web_process_ends_span_seconds) * G_USEC_PER_SEC;
        web_process_ends.push_back(now);
        while (!web_process_ends.empty() && now - web_process_ends.front() > span)
            web_process_ends.pop_front();
        g_warning("the page's web process ended (%s); %zu time(s) in the last %d s",
                  reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash",
                  web_process_ends.size(), k_web_process_ends_span_seconds);
        // Not from inside the signal: the view is still taking down the process that ended.
        if (after_end_source != 0)
            return;
        after_end_source = g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer data) -> gboolean {
                auto* impl = static_cast<Impl*>(data);
                impl->after_end_source = 0;
                if (impl->web_process_ends.size() <
                    static_cast<std::size_t>(k_web_process_ends_before_asking))
                    impl->load_start_page();
                else
                    impl->ask_after_page_failures();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    void load_start_page() {
        recovering = true;
        webkit_web_view_load_uri(view, std::string(k_start_page_url).c_str());
    }

    void load_changed(WebKitLoadEvent event) {
        // A new page has no frame with a focused link yet.
        if (event == WEBKIT_LOAD_STARTED)
            frame_link_focused = false;
        if (event != WEBKIT_LOAD_FINISHED)
            return;
        // One line a start, and one after each end of the web process: how the window came
        // back is in the log.
        g_message("the page is loaded%s", recovering ? " again after its web process ended" : "");
        recovering = false;
    }

    // The page cannot speak for itself now, so the message is the toolkit's own.
    void ask_after_page_failures() {
        if (page_failed_message != nullptr)
            return;
        gtk_widget_show(window);
        const auto flags =
            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
        page_failed_message = gtk_message_dialog_new(GTK_WINDOW(window), flags, GTK_MESSAGE_ERROR,
                                                     GTK_BUTTONS_NONE, "%s", k_page_failed_title);
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(page_failed_message), "%s",
                                                 k_page_failed_text);
        gtk_window_set_title(GTK_WINDOW(page_failed_message), k_page_failed_title);
        gtk_dialog_add_buttons(GTK_DIALOG(page_failed_message), "_Quit", GTK_RESPONSE_CLOSE,
                               "_Reload", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(page_failed_message), GTK_RESPONSE_ACCEPT);
        g_signal_connect(page_failed_message, "response", G_CALLBACK(&on_page_failed_answer), this);
        gtk_widget_show_all(page_failed_message);
        gtk_window_present(GTK_WINDOW(page_failed_message));
    }

    static void on_page_failed_answer(GtkDialog* dialog, gint response, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        gtk_widget_destroy(GTK_WIDGET(dialog));
        impl->page_failed_message = nullptr;
        if (response == GTK_RESPONSE_CLOSE) {
            if (impl->options.quit)
                impl->options.quit();
            else
                gtk_main_quit();
            return;
        }
        // Reload, and any other way of closing the message (Escape, the window manager): a
        // dead page is never left on screen. The count starts over.
        impl->web_process_ends.clear();
        impl->load_start_page();
    }

    static constexpr const char* k_page_failed_title = "The window keeps stopping";
    static constexpr const char* k_page_failed_text =
        "The page inside the window stopped several times in a short while. Your library is "
        "safe. Reload the window, or quit Noral Tac and start it again.";

    void build();
};

namespace {

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<MainWindow::Impl*>(data)->serve_app(request);
}

// One picture answer, on the GTK thread: the headers as the cache gave them, in order.
void finish_picture_request(WebKitURISchemeRequest* request, const web::thumbs::PictureAnswer& answer) {
    const gsize size = answer.body.size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(answer.body.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The handler returns at once; the answer task runs on the runtime and the answer goes
// back to the GTK thread, which alone may touch the request.
void on_picture_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<MainWindow::Impl*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path != nullptr && *raw_path != '\0' ? raw_path : "/";
    g_object_ref(request);
    web::thumbs::handle_picture_scheme_request(
        impl->app.runtime(), std::move(path), web::thumbs::registered_picture_store(impl->app),
        [request](web::thumbs::PictureAnswer answer) {
            post_to_gtk([request, answer = std::move(answer)] {
                finish_picture_request(request, answer);
                g_object_unref(request);
            });
        });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    static_cast<MainWindow::Impl*>(data)->on_call(message, reply);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    static_cast<MainWindow::Impl*>(data)->web_process_ended(reason);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    static_cast<MainWindow::Impl*>(data)->load_changed(event);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    return static_cast<MainWindow::Impl*>(data)->decide(decision, type) ? TRUE : FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    // No second view, ever.
    return nullptr;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    if (!static_cast<MainWindow::Impl*>(data)->close_hides())
        return FALSE;
    gtk_widget_hide(widget);
    return TRUE;
}

// A WebDriver session drives the one view there is; it never gets a window of its own.
WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<MainWindow::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "noraltac");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&on_automation_web_view), data);
}

gboolean on_view_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* impl = static_cast<MainWindow::Impl*>(data);
    if (!impl->drag_pending)
        return FALSE;
    if ((event->state & GDK_BUTTON1_MASK) == 0) {
        impl->drag_pending = false;
        return FALSE;
    }
    gint threshold = 8;
    g_object_get(gtk_widget_get_settings(impl->window), "gtk-dnd-drag-threshold", &threshold,
                 nullptr);
    const double dx = event->x_root - impl->drag_x;
    const double dy = event->y_root - impl->drag_y;
    if (dx * dx + dy * dy < static_cast<double>(threshold) * threshold)
        return FALSE;
    impl->drag_pending = false;
    gtk_window_begin_move_drag(GTK_WINDOW(impl->window), 1, static_cast<gint>(impl->drag_x),
                               static_cast<gint>(impl->drag_y), event->time);
    return TRUE;
}

// Runs after the view's own handler, which stops every key it sends to the page; a key comes
// here only when the page has left it unhandled and WebKit sends it on.
gboolean on_view_key_unhandled(GtkWidget*, GdkEventKey* event, gpointer data) {
    static_cast<MainWindow::Impl*>(data)->key_unhandled(event);
    return FALSE;
}

gboolean on_view_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    return static_cast<MainWindow::Impl*>(data)->key_before_view(event) ? TRUE : FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer data) {
    static_cast<MainWindow::Impl*>(data)->link_menu(menu, hit);
    return FALSE;
}

gboolean on_view_key_release(GtkWidget*, GdkEventKey*, gpointer data) {
    static_cast<MainWindow::Impl*>(data)->held_key = 0;
    return FALSE;
}

gboolean on_view_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->button == 1)
        static_cast<MainWindow::Impl*>(data)->drag_pending = false;
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    if ((event->changed_mask &
         (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN |
          GDK_WINDOW_STATE_TILED)) != 0)
        static_cast<MainWindow::Impl*>(data)->window_changed();
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* impl = static_cast<MainWindow::Impl*>(data);
    if (event->width != impl->last_width || event->height != impl->last_height) {
        impl->last_width = event->width;
        impl->last_height = event->height;
        impl->window_changed();
    }
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer) {
    // The last window is gone: the application ends.
    gtk_main_quit();
}

}  // namespace

void MainWindow::Impl::build() {
    const std::string data_dir = options.web_data_folder.string();
    const std::string cache_dir = options.web_cache_folder.string();
    WebKitWebsiteDataManager* data_manager =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const std::string_view scheme : {k_app_scheme, k_picture_scheme}) {
        const std::string name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    webkit_web_context_register_uri_scheme(context, std::string(k_app_scheme).c_str(),
                                           &on_app_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context, std::string(k_picture_scheme).c_str(),
                                           &on_picture_request, this, nullptr);

    if (options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(&on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!source.platform_script.empty()) {
        WebKitUserScript* script = webkit_user_script_new(
            source.platform_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    const std::string bridge_signal =
        std::string("script-message-with-reply-received::") + std::string(k_bridge_name);
    g_signal_connect(content, bridge_signal.c_str(), G_CALLBACK(&on_message), this);
    // WebKit offers a handler to every frame of its world, sandboxed frames included, and
    // tells the handler nothing of the calling frame. So the handler is kept out of the
    // page's world altogether: it lives in a world of its own, and only the top frame gets
    // the script that relays the page's calls to it.
    const std::string world(k_bridge_world);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(k_bridge_name).c_str(), world.c_str());
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        k_bridge_world_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

    view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&on_create), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), this);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(&on_view_motion), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&on_view_release), this);
    g_signal_connect(view, "key-press-event", G_CALLBACK(&on_view_key_press), this);
    g_signal_connect_after(view, "key-press-event", G_CALLBACK(&on_view_key_unhandled), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&on_context_menu), this);
    g_signal_connect(view, "key-release-event", G_CALLBACK(&on_view_key_release), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(k_main_window_title).c_str());
    gtk_window_set_role(GTK_WINDOW(window), std::string(k_main_window_label).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), k_main_window_width, k_main_window_height);
    GdkGeometry minimum{};
    minimum.min_width = k_main_window_min_width;
    minimum.min_height = k_main_window_min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // The page draws its own window bar.
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&on_destroy), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&on_window_state), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(&on_configure), this);

    webkit_web_view_load_uri(view, std::string(k_start_page_url).c_str());
}

MainWindow::MainWindow(shell::AppHandle app, PageSource source, MainWindowOptions options)
    : impl_(std::make_shared<Impl>(std::move(app), std::move(source), std::move(options))) {
    impl_->build();
}

MainWindow::~MainWindow() {
    if (impl_->after_end_source != 0)
        g_source_remove(impl_->after_end_source);
    if (impl_->page_failed_message != nullptr)
        gtk_widget_destroy(impl_->page_failed_message);
    if (impl_->view != nullptr)
        g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    if (impl_->window != nullptr) {
        g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
        gtk_widget_destroy(impl_->window);
    }
    g_object_unref(impl_->context);
}

void MainWindow::show() {
    // Each step is best effort; a failure of one does not stop the next.
    gtk_widget_show(impl_->window);
    gtk_window_deiconify(GTK_WINDOW(impl_->window));
    gtk_window_present(GTK_WINDOW(impl_->window));
}

void MainWindow::hide() {
    gtk_widget_hide(impl_->window);
}

bool MainWindow::decorated() const {
    return gtk_window_get_decorated(GTK_WINDOW(impl_->window)) != FALSE;
}

_GtkWindow* MainWindow::toplevel() const {
    return GTK_WINDOW(impl_->window);
}

void MainWindow::minimize() {
    gtk_window_iconify(GTK_WINDOW(impl_->window));
}

void MainWindow::toggle_maximize() {
    if (maximized())
        gtk_window_unmaximize(GTK_WINDOW(impl_->window));
    else
        gtk_window_maximize(GTK_WINDOW(impl_->window));
}

void MainWindow::request_close() {
    // The same road as the window system's close button: delete-event decides.
    gtk_window_close(GTK_WINDOW(impl_->window));
}

void MainWindow::start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(impl_->window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr)
        return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    impl_->drag_pending = true;
    impl_->drag_x = x;
    impl_->drag_y = y;
}

bool MainWindow::maximized() const {
    return gtk_window_is_maximized(GTK_WINDOW(impl_->window)) != FALSE;
}

bool MainWindow::visible() const {
    return gtk_widget_get_visible(impl_->window) != FALSE;
}

void MainWindow::set_dark_frame(bool dark) {
    // Only a native frame shows it; the toolkit's dark variant is the frame's dark look.
    g_object_set(gtk_widget_get_settings(impl_->window), "gtk-application-prefer-dark-theme",
                 dark ? TRUE : FALSE, nullptr);
}

void MainWindow::emit(std::string_view event, std::string_view payload_json) {
    std::weak_ptr<Impl> weak = impl_;
    post_to_gtk([weak, event = std::string(event), payload = std::string(payload_json)] {
        if (auto impl = weak.lock())
            impl->emit_now(event, payload);
    });
}

}  // namespace nt::gui
