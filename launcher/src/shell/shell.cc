/*
 * Opens the launcher's GTK windows, shows the page in a WebKit view in each, and carries calls
 * from the page to the host and events back. run_shell builds one ShellImpl and runs it: instance
 * lock, display, web context, windows, the host's setup, then the GTK main loop. A call from the
 * page is checked for shape, origin and permission, then goes to the host's handler, a dialog or
 * the shell's own commands. Answers and events return as tasks on the shared main queue, which
 * keeps GTK and WebKit work on the main thread; closing that queue cuts the host's threads off.
 */
#include "launcher/src/shell/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "launcher/src/assets/asset_serving.h"
#include "launcher/src/shell/bridge_script.h"
#include "launcher/src/shell/dialogs.h"
#include "launcher/src/shell/gobject_ptr.h"
#include "launcher/src/shell/main_queue.h"
#include "launcher/src/shell/shell_commands.h"

namespace launcher {
namespace {

// Bounds on what one call of the page may carry.
constexpr size_t kMaxCommandName = 256;
// 4,194,304 bytes, counted on the JSON text of the arguments after its conversion to UTF-8.
constexpr size_t kMaxArgsBytes = 4u << 20;

// The reply is a counted WebKit type but no GObject, so it needs this deleter instead of
// GObjectPtr.
struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

// A matching prefix is not enough: the origin followed by ".example" or ":80" begins the same but
// is another origin. The next character must therefore start the path, query or fragment, or be
// missing.
bool is_own_url(std::string_view uri) {
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// A version number (decimal digits) as WebKit takes it; one too long for 64
// bits shows as the largest value.
guint64 version_number(const std::string& digits) {
  guint64 v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // On overflow from_chars leaves `v` as it was, at 0, so the error code has to choose the largest
  // value.
  return ec == std::errc() ? v : G_MAXUINT64;
}

// Returns valid text unchanged and puts U+FFFD in place of invalid bytes. With a length given,
// g_utf8_validate also rejects a NUL byte, so the result holds none and can be passed on through
// c_str() without being cut, as send_reply and deliver_event do.
std::string valid_utf8(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  GCharPtr fixed(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
  return fixed.get();
}

// Reads a string property of a page object. `ok` is set to false on failure and otherwise left
// alone, so the caller starts it at true. A text over `max` bytes is still returned, with `ok`
// false: look at `ok` before using the result.
std::string js_string(JSCValue* object, const char* name, size_t max, bool* ok) {
  GObjectPtr<JSCValue> p = adopt_gobject(jsc_value_object_get_property(object, name));
  if (!p || !jsc_value_is_string(p.get())) {
    *ok = false;
    return {};
  }
  GCharPtr s(jsc_value_to_string(p.get()));
  std::string out = s ? s.get() : "";
  if (out.size() > max) *ok = false;
  return out;
}

// Declared ahead because ShellChannel keeps a pointer to it; the body of ShellChannel::emit, which
// calls a member, follows the class.
class ShellImpl;

// The sender the host's threads keep. Its tasks reach the shell only on the
// main thread and only while the queue is open; the shell closes the queue
// on the main thread before it goes away.
class ShellChannel final : public ShellSender {
 public:
  ShellChannel(std::shared_ptr<MainQueue> queue, ShellImpl* shell)
      : queue_(std::move(queue)), shell_(shell) {}

  void emit(const std::string& event, std::string payload_json) override;
  bool run_on_main(std::function<void()> task) override { return queue_->post(std::move(task)); }

 private:
  // Shared, because a host thread may keep the channel longer than the shell lives and must still
  // have a queue to post to.
  const std::shared_ptr<MainQueue> queue_;
  ShellImpl* const shell_;  // dereferenced only by tasks on the main thread
};

// The signal handlers get the address of this struct as their data. It is therefore held by
// unique_ptr in windows_, so that the address stays the same when the vector grows.
struct Window {
  ShellImpl* shell = nullptr;
  std::string label;
  GObjectPtr<GtkWindow> window;  // our reference; GTK owns the toplevel itself
  GObjectPtr<WebKitWebView> view;
  GObjectPtr<WebKitUserContentManager> content;
};

class ShellImpl final : public Shell {
 public:
  ShellImpl(const AppContext& ctx, ShellHandlers handlers, const ShellOptions& options)
      : ctx_(ctx),
        handlers_(std::move(handlers)),
        options_(options),
        queue_(std::make_shared<MainQueue>()),
        sender_(std::make_shared<ShellChannel>(queue_, this)) {}

  // Also covers the early returns of run(), which leave the queue open.
  ~ShellImpl() override {
    // Whatever the host's threads send from now on goes nowhere.
    queue_->close();
    // GTK may keep a toplevel after our reference is gone, and a later signal would reach a
    // handler with a freed Window. Matching by data removes the handlers connected with this
    // Window, whatever their signal.
    for (auto& w : windows_) {
      g_signal_handlers_disconnect_by_data(w->content.get(), w.get());
      g_signal_handlers_disconnect_by_data(w->view.get(), w.get());
      g_signal_handlers_disconnect_by_data(w->window.get(), w.get());
    }
  }

  // Returns the exit code of the process: 0 after a normal end or a hand-over to a running
  // launcher, 1 when the start failed.
  int run() {
    // A second start hands over before anything else, so that it needs no
    // display and opens no window.
    auto instance = SingleInstance::acquire(ctx_.config.identifier, options_.instance_folder,
                                            options_.hand_over);
    // Success with a null pointer means that another launcher runs and this start has nothing more
    // to do.
    if (instance.ok() && *instance == nullptr) return 0;
    if (!instance.ok()) {
      // Without the lock a second window could work beside the first.
      std::fprintf(stderr,
                   "the launcher did not start: it cannot make sure that no other launcher "
                   "runs: %s\n",
                   instance.error().c_str());
      return 1;
    }
    instance_ = std::move(instance).value();

    // Has to come before create_web_context, where WebKit sets up the inspector these variables
    // configure.
    if (!options_.devtools && !options_.automation) {
      // Without developer tools nothing may inspect or drive the page.
      unsetenv("WEBKIT_INSPECTOR_SERVER");
      unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    // gtk_init would end the process without a display; the checking form lets run() report it and
    // return.
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "the launcher window failed to start: cannot open the display\n");
      return 1;
    }
    // The web context first: it sets up WebKit's remote inspector, which a
    // JavaScript context made before it would start unconfigured.
    create_web_context();
    json_context_ = adopt_gobject(jsc_context_new());
    // The windows come before the listener and the host's setup, so that both find the main window
    // when they want to present it or send to it.
    for (const WindowSettings& w : ctx_.config.windows) create_window(w);
    if (instance_) {
      instance_->listen([this](HandOver h) {
        if (handlers_.on_second_instance) {
          handlers_.on_second_instance(*this, std::move(h));
        } else {
          present(kMainWindowLabel);
        }
      });
    }
    // A failed setup returns before the main loop starts; the windows made above then go with the
    // shell.
    if (handlers_.setup) {
      auto ok = handlers_.setup(*this);
      if (!ok.ok()) {
        std::fprintf(stderr, "the launcher could not be set up: %s\n", ok.error().c_str());
        return 1;
      }
    }
    // Blocks until on_window_destroy sees the main window go and calls gtk_main_quit.
    gtk_main();
    // The window is gone: the host's threads may still send, to no effect.
    queue_->close();
    return 0;
  }

  // The shell itself runs on without the instance object; a second call finds a null pointer and
  // does nothing.
  void release_single_instance() override { instance_.reset(); }

  std::shared_ptr<ShellSender> sender() override { return sender_; }

  // Takes the queue even when called on the main thread, so that these events stay in order with
  // those of the host's threads.
  void emit(const std::string& event, std::string payload_json) override {
    sender_->emit(event, std::move(payload_json));
  }

  // Main thread: one event to the page of window `target`, or of every
  // window without one.
  void deliver_to_pages(const std::string& event, const std::string& payload,
                        const std::optional<std::string>& target = std::nullopt) {
    // A target that matches no label reaches no page, and nobody is told.
    for (auto& w : windows_) {
      if (!target || w->label == *target) deliver_event(w->view.get(), event, payload);
    }
  }

  bool present(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->label != label) continue;
      // Restores a minimised window first; presenting then raises it and asks for the focus.
      gtk_window_deiconify(w->window.get());
      gtk_window_present(w->window.get());
      return true;
    }
    return false;
  }

 private:
  // Must run before create_window: the views take this context when they are constructed, and the
  // page's scheme has to be registered before the first load.
  void create_web_context() {
    web_context_ = adopt_gobject(webkit_web_context_new());
    // The scheme is a string_view, which need not end in NUL, hence the std::string copies; WebKit
    // gets them for the duration of the call.
    webkit_web_context_register_uri_scheme(web_context_.get(), std::string(kPageScheme).c_str(),
                                           &ShellImpl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
    // Secure and CORS-enabled, so that the page is a secure context and its
    // module script loads from its own origin.
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kPageScheme).c_str());
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
      g_signal_connect(web_context_.get(), "automation-started",
                       G_CALLBACK(&ShellImpl::on_automation_started), this);
    }
  }

  // The order matters: the content manager gets the bridge script and the message handler first,
  // then the view is built around it, then the signals are connected, and the load comes last, so
  // that the page's first call already finds its receiver.
  void create_window(const WindowSettings& s) {
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = s.label;

    // This is a GTK setting for the whole screen, not for one window: a single dark window in the
    // configuration turns it on for the others too.
    if (s.theme == WindowTheme::kDark) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = ref_gobject(GTK_WINDOW(window));
    gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(s.size.width),
                                static_cast<gint>(s.size.height));
    GdkGeometry geometry{};
    geometry.min_width = static_cast<gint>(s.min_size.width);
    geometry.min_height = static_cast<gint>(s.min_size.height);
    // GTK reads just the fields whose hint bit is set, so without a max_size the zeroed maximum is
    // ignored and the window may grow freely.
    int hints = GDK_HINT_MIN_SIZE;
    if (s.max_size) {
      geometry.max_width = static_cast<gint>(s.max_size->width);
      geometry.max_height = static_cast<gint>(s.max_size->height);
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(hints));
    set_icon(GTK_WINDOW(window));
    set_background(window, s.background_color);

    w->content = adopt_gobject(webkit_user_content_manager_new());
    add_bridge_script(w->content.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w->content.get(), std::string(kBridgeHandlerName).c_str(), nullptr);
    // The part after "::" is the signal detail: the handler is called for messages sent to this
    // name and no other.
    std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
    g_signal_connect(w->content.get(), signal.c_str(), G_CALLBACK(&ShellImpl::on_script_message),
                     w.get());

    GObjectPtr<WebKitSettings> settings = adopt_gobject(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), options_.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(),
                                                                options_.automation);
    // The context, the content manager and the automation flag can be set at construction only, so
    // the view is made with g_object_new and its properties.
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                     "user-content-manager", w->content.get(), "settings", settings.get(),
                     "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
    // Our own reference beside the container's: the view stays valid for the destructor's
    // disconnect even after GTK has destroyed the window.
    w->view = ref_gobject(WEBKIT_WEB_VIEW(view));
    // GDK takes channels from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
    GdkRGBA bg{s.background_color.red / 255.0, s.background_color.green / 255.0,
               s.background_color.blue / 255.0, s.background_color.alpha / 255.0};
    webkit_web_view_set_background_color(w->view.get(), &bg);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&ShellImpl::on_decide_policy), w.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(&ShellImpl::on_context_menu), w.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&ShellImpl::on_window_destroy), w.get());
    gtk_container_add(GTK_CONTAINER(window), view);

    // A start path given in the options replaces the configured page of every window.
    std::string path = options_.start_path.empty() ? s.url : options_.start_path;
    // The "/" is added on the next line, so "/index.html" and "index.html" load the same address,
    // and an empty path loads the root.
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    std::string uri = std::string(kPageOrigin) + "/" + path;
    webkit_web_view_load_uri(w->view.get(), uri.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    windows_.push_back(std::move(w));
  }

  // Runs at document start, so the bridge is there before the page's own scripts, and in the top
  // frame only, so that an embedded frame gets none. The manager keeps its own reference to the
  // script, so ours is given back.
  void add_bridge_script(WebKitUserContentManager* content) {
    WebKitUserScript* script = webkit_user_script_new(
        std::string(ctx_.scripts.bridge).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  void set_icon(GtkWindow* window) {
    if (!ctx_.default_window_icon) return;
    const DefaultWindowIcon& icon = *ctx_.default_window_icon;
    // The pixbuf uses these bytes in place without copying them, and no release function is given:
    // the icon in the context must outlive it. A row is four bytes a pixel, for RGBA.
    GObjectPtr<GdkPixbuf> pixbuf = adopt_gobject(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, DefaultWindowIcon::kWidth,
        DefaultWindowIcon::kHeight, DefaultWindowIcon::kWidth * 4, nullptr, nullptr));
    gtk_window_set_icon(window, pixbuf.get());
  }

  // The provider is added to this window's style context alone, so windows can have different
  // colours although they share the class name.
  static void set_background(GtkWidget* window, Rgba c) {
    char css[128];
    std::snprintf(css, sizeof css, "window.brackenhue { background-color: rgba(%d,%d,%d,%.3f); }",
                  c.red, c.green, c.blue, c.alpha / 255.0);
    GObjectPtr<GtkCssProvider> provider = adopt_gobject(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    GtkStyleContext* style = gtk_widget_get_style_context(window);
    gtk_style_context_add_class(style, "brackenhue");
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  // The page origin's files, from the compiled-in table only.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    try {
      AssetResponse r = serve_asset(self->ctx_.assets, self->ctx_.config.content_security_policy,
                                    kPageOrigin, webkit_uri_scheme_request_get_uri(request));
      gsize size = r.body.size();
      // g_bytes_new copies the body: WebKit may read the stream after this function has returned
      // and `r` is gone.
      GBytes* bytes = g_bytes_new(r.body.data(), size);
      GObjectPtr<GInputStream> stream = adopt_gobject(g_memory_input_stream_new_from_bytes(bytes));
      g_bytes_unref(bytes);
      GObjectPtr<WebKitURISchemeResponse> response =
          adopt_gobject(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
      webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
      webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      // With headers given, WebKit takes the type from them too.
      soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
      soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
      if (r.content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    r.content_security_policy->c_str());
      }
      webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
      webkit_uri_scheme_request_finish_with_response(request, response.get());
    } catch (...) {
      // An exception must not pass through WebKit's C frames, and a request that is neither
      // answered nor failed would leave its load waiting.
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "out of memory");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    }
  }

  // Only the page origin may be shown; links elsewhere and new windows are
  // refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those on responses, are left to WebKit's default by returning
    // FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new window is refused even for the page's own address. TRUE tells WebKit that the decision
    // has been made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_own_url(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // TRUE suppresses the menu, so the page has a context menu only with developer tools.
    return w->shell->options_.devtools ? FALSE : TRUE;
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Closing another window leaves the main loop running.
    if (w->label == kMainWindowLabel) gtk_main_quit();
  }

  // The automation session asks for a view to drive and gets the existing main window rather than
  // a new one; null when there is no such window.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    for (auto& w : self->windows_) {
      if (w->label == kMainWindowLabel) return w->view.get();
    }
    return nullptr;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->ctx_.config.product_name.c_str());
    const quarvelle::SemVer& v = self->ctx_.package_info.version;
    webkit_application_info_set_version(info, version_number(v.major), version_number(v.minor),
                                        version_number(v.patch));
    // The session keeps its own reference to the info, so ours can be given back right after.
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&ShellImpl::on_create_web_view), self);
  }

  // One call of the page: {command, args}.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* raw_reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    try {
      w->shell->handle_call(*w, message, raw_reply);
    } catch (...) {
      // Out of memory: the reply was answered or dropped on the way out.
    }
    // TRUE says that the message is dealt with here, even though the answer may come later through
    // the reference handle_call took.
    return TRUE;
  }

  void handle_call(Window& w, JSCValue* message, WebKitScriptMessageReply* raw_reply) {
    // WebKit's own reference may end with the signal handler, while the host can answer long
    // after; this one keeps the reply usable until then.
    ReplyPtr reply_ref(webkit_script_message_reply_ref(raw_reply));
    GObjectPtr<JSCContext> js = ref_gobject(jsc_value_get_context(message));
    // The page's objects are WebKit's: whichever thread answers, they are
    // let go on the main thread only (the context's last reference takes its
    // JavaScript engine down with it), and kept once the window is gone.
    std::weak_ptr<MainQueue> queue = queue_;
    auto holder =
        share_let_go_on(queue, std::make_unique<std::pair<ReplyPtr, GObjectPtr<JSCContext>>>(
                                   std::move(reply_ref), std::move(js)));
    // May be called on any thread. The weak pointer keeps a late answer from holding the queue
    // alive: once the queue is gone the answer is dropped. The text is made valid here, before it
    // changes threads.
    CommandReply reply([queue, holder](bool ok, std::string text) {
      std::shared_ptr<MainQueue> q = queue.lock();
      if (q) {
        q->post([holder, ok, text = valid_utf8(text)] {
          send_reply(holder->first.get(), holder->second.get(), ok, text);
        });
      }
    });

    // The flag runs through the three checks: the first failure skips the rest, and a single
    // refusal answers them all.
    bool well_formed = jsc_value_is_object(message);
    std::string command, args;
    if (well_formed) command = js_string(message, "command", kMaxCommandName, &well_formed);
    if (well_formed) args = js_string(message, "args", kMaxArgsBytes, &well_formed);
    if (!well_formed) {
      reply.fail("malformed call");
      return;
    }

    // The origin is judged by the address the view shows now, not by anything the message says. A
    // view without an address counts as remote.
    const char* uri = webkit_web_view_get_uri(w.view.get());
    CallOrigin origin{uri && is_own_url(uri) ? ExecutionContext::kLocal : ExecutionContext::kRemote,
                      w.label};
    // Admission comes before any dispatch, so a refused command reaches neither the host nor the
    // dialogs; the page gets the reason.
    auto route = admit_call(ctx_.allow_list, command, origin);
    if (!route.ok()) {
      reply.fail(std::move(route).error());
      return;
    }
    if (*route == CallRoute::kLauncherCommand) {
      if (handlers_.on_command) {
        // The reply moves to the host, which may answer at once or later from another thread.
        handlers_.on_command(command, args, std::move(reply));
      } else {
        reply.fail("command " + command + " not available");
      }
      return;
    }
    // The granted shell commands: the dialogs here, the rest in
    // shell_commands.
    if (command == "plugin:dialog|open") {
      show_open_dialog(w.window.get(), json_context_.get(), args, std::move(reply));
    } else if (command == "plugin:dialog|message") {
      show_message_dialog(w.window.get(), json_context_.get(), args, std::move(reply));
    } else {
      answer_shell_command(shell_call(w), command, args, std::move(reply));
    }
  }

  // What the shell's own commands see of this shell during one call. The
  // page's own events join the main-thread queue like the host's, so they
  // keep their order with replies and events.
  ShellCall shell_call(const Window& caller) {
    ShellCall call;
    call.app = &ctx_;
    call.caller = caller.label;
    call.devtools = options_.devtools;
    // Plain pointers are enough for one call, since windows_ holds the references.
    for (auto& w : windows_) call.windows.push_back({w->label, w->window.get(), w->view.get()});
    // The request is copied into the task, because the caller's may be gone when the task runs.
    // `this` is good for as long as the queue is open.
    call.send_event = [this](const EmitRequest& e) {
      queue_->post([this, e] { deliver_to_pages(e.event, e.payload_json, e.target); });
    };
    return call;
  }

  // Main thread: resolves the page's promise with {ok, json} or {ok, error}.
  static void send_reply(WebKitScriptMessageReply* reply, JSCContext* js, bool ok,
                         const std::string& text) {
    // Built in the JavaScript context the call came from, which the holder has kept alive for
    // this.
    GObjectPtr<JSCValue> object = adopt_gobject(jsc_value_new_object(js, nullptr, nullptr));
    GObjectPtr<JSCValue> flag = adopt_gobject(jsc_value_new_boolean(js, ok));
    GObjectPtr<JSCValue> body = adopt_gobject(jsc_value_new_string(js, text.c_str()));
    jsc_value_object_set_property(object.get(), "ok", flag.get());
    // The JSON travels as a string; nothing is parsed on this side.
    jsc_value_object_set_property(object.get(), ok ? "json" : "error", body.get());
    webkit_script_message_reply_return_value(reply, object.get());
  }

  // Main thread: hands one event to the page as data: the name and the JSON
  // text travel as arguments, never as script text.
  static void deliver_event(WebKitWebView* view, const std::string& event,
                            const std::string& payload) {
    // The entries of this dictionary become the named arguments `name` and `payload` of the
    // function body below.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // A document without the bridge ignores the event; it is not kept for later.
    static constexpr char kBody[] =
        "const bridge = window.__BRACKENHUE_IPC__; if (bridge) bridge.deliver(name, payload);";
    // The call takes over the finished dictionary. No callback is given, so a failure inside the
    // page is not noticed here.
    webkit_web_view_call_async_javascript_function(view, kBody, -1, g_variant_builder_end(&builder),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // A reference, not a copy: the context given to run_shell must outlive the shell.
  const AppContext& ctx_;
  ShellHandlers handlers_;
  ShellOptions options_;
  // Must stay above sender_: members are initialised in the order of declaration, and the channel
  // is built from this pointer.
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<ShellChannel> sender_;
  std::unique_ptr<SingleInstance> instance_;
  GObjectPtr<JSCContext> json_context_;
  GObjectPtr<WebKitWebContext> web_context_;
  // Declared last and so destroyed first, while the contexts and the queue above still exist.
  std::vector<std::unique_ptr<Window>> windows_;
};

void ShellChannel::emit(const std::string& event, std::string payload_json) {
  // The task captures the shell pointer and its own copies of the texts, not the channel, so it
  // does not matter whether the channel still exists when it runs.
  queue_->post([shell = shell_, event = valid_utf8(event), payload = valid_utf8(payload_json)] {
    shell->deliver_to_pages(event, payload);
  });
}

}  // namespace

int run_shell(int*, char***, const AppContext& context, ShellHandlers handlers,
              const ShellOptions& options) {
  // The shell lives inside the try: when run() throws, its destructor has closed the queue and
  // disconnected the signals before the message is printed.
  try {
    ShellImpl shell(context, std::move(handlers), options);
    return shell.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the launcher window failed to start: %s\n", e.what());
    return 1;
  }
}

}  // namespace launcher
