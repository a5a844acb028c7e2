#include "launcher/src/shell/dialogs.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/src/shell/gobject_ptr.h"
#include "launcher/src/shell/picked_paths.h"

namespace launcher {
namespace {

// The arguments of one dialog call, read through a JavaScript context (the
// page's own serialiser produced them).
class Args {
 public:
  Args(JSCContext* context, const std::string& json) {
    JSCValue* v = jsc_value_new_from_json(context, json.c_str());
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    value_ = adopt_gobject(v);
    if (value_ && !jsc_value_is_object(value_.get())) value_.reset();
  }

  std::optional<std::string> text(const char* name) const {
    GObjectPtr<JSCValue> p = property(name);
    if (!p || !jsc_value_is_string(p.get())) return std::nullopt;
    GCharPtr s(jsc_value_to_string(p.get()));
    return s ? std::optional<std::string>(s.get()) : std::nullopt;
  }

  bool flag(const char* name) const {
    GObjectPtr<JSCValue> p = property(name);
    return p && jsc_value_is_boolean(p.get()) && jsc_value_to_boolean(p.get());
  }

 private:
  GObjectPtr<JSCValue> property(const char* name) const {
    if (!value_) return nullptr;
    return adopt_gobject(jsc_value_object_get_property(value_.get(), name));
  }
  GObjectPtr<JSCValue> value_;
};

// A GTK button label shows "_" as a mnemonic mark; keep the text as given.
std::string plain_label(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// How long the picker waits for its start folder to be found before it
// opens at its own default (a dead network mount can take minutes).
constexpr guint kStartFolderWaitMs = 2000;

struct OpenRequest {
  GObjectPtr<GtkFileChooserNative> dialog;
  CommandReply reply;
  bool multiple = false;
};

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<OpenRequest> req(static_cast<OpenRequest*>(data));
  try {
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* f = files; f; f = f->next) paths.emplace_back(static_cast<const char*>(f->data));
      g_slist_free_full(files, g_free);
    }
    req->reply.settle(picked_paths_json(paths, req->multiple));
  } catch (...) {
    // The reply, destroyed with the request, answers the page.
  }
  g_signal_handlers_disconnect_by_data(dialog, data);
}

void show_picker(std::unique_ptr<OpenRequest> req, const char* start_folder) {
  GtkFileChooserNative* dialog = req->dialog.get();
  if (start_folder) {
    GObjectPtr<GFile> file = adopt_gobject(g_file_new_for_path(start_folder));
    gtk_file_chooser_set_current_folder_file(GTK_FILE_CHOOSER(dialog), file.get(), nullptr);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), req.release());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The picker waiting for its start folder: shown by whichever comes first,
// the search or the time limit (both on the main thread).
struct PendingPicker {
  std::unique_ptr<OpenRequest> req;  // null once shown
  guint timeout = 0;
};

// Worker thread: the folder itself when it is one, else its nearest
// existing parent; none when nothing on the way is a folder.
void find_start_folder(GTask* task, gpointer, gpointer data, GCancellable*) {
  GObjectPtr<GFile> file = adopt_gobject(g_file_new_for_path(static_cast<const char*>(data)));
  while (file && g_file_query_file_type(file.get(), G_FILE_QUERY_INFO_NONE, nullptr) !=
                     G_FILE_TYPE_DIRECTORY) {
    file = adopt_gobject(g_file_get_parent(file.get()));
  }
  g_task_return_pointer(task, file ? g_file_get_path(file.get()) : nullptr, g_free);
}

void on_start_folder(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<PendingPicker>> hold(
      static_cast<std::shared_ptr<PendingPicker>*>(data));
  GCharPtr folder(static_cast<char*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
  PendingPicker& p = **hold;
  if (!p.req) return;  // the time ran out first: shown already
  g_source_remove(p.timeout);
  show_picker(std::move(p.req), folder.get());
}

gboolean on_start_folder_late(gpointer data) {
  PendingPicker& p = **static_cast<std::shared_ptr<PendingPicker>*>(data);
  p.timeout = 0;
  if (p.req) show_picker(std::move(p.req), nullptr);
  return G_SOURCE_REMOVE;
}

struct MessageRequest {
  CommandReply reply;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* req = static_cast<MessageRequest*>(data);
  try {
    req->reply.ok(response == GTK_RESPONSE_OK ? "true" : "false");
  } catch (...) {
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void show_open_dialog(GtkWindow* parent, JSCContext* json, const std::string& args_json,
                      CommandReply reply) {
  Args args(json, args_json);
  bool directory = args.flag("directory");
  std::string title = args.text("title").value_or(directory ? "Choose a folder" : "Open");
  auto req = std::make_unique<OpenRequest>();
  req->multiple = args.flag("multiple");
  req->dialog = adopt_gobject(gtk_file_chooser_native_new(
      title.c_str(), parent,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(req->dialog.get());
  gtk_file_chooser_set_select_multiple(chooser, req->multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  req->reply = std::move(reply);
  std::optional<std::string> start = args.text("defaultPath");
  if (!start) {
    show_picker(std::move(req), nullptr);
    return;
  }
  // The picker opens in the default path, or its nearest existing parent.
  // Looking for it can hang on a dead network mount, so it is done off the
  // main thread, and not waited for beyond kStartFolderWaitMs.
  auto pending = std::make_shared<PendingPicker>();
  pending->req = std::move(req);
  pending->timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kStartFolderWaitMs, &on_start_folder_late,
      new std::shared_ptr<PendingPicker>(pending),
      [](gpointer p) { delete static_cast<std::shared_ptr<PendingPicker>*>(p); });
  GTask* task =
      g_task_new(nullptr, nullptr, &on_start_folder, new std::shared_ptr<PendingPicker>(pending));
  g_task_set_task_data(task, g_strdup(start->c_str()), g_free);
  g_task_run_in_thread(task, &find_start_folder);
  g_object_unref(task);
}

void show_message_dialog(GtkWindow* parent, JSCContext* json, const std::string& args_json,
                         CommandReply reply) {
  Args args(json, args_json);
  std::string message = args.text("message").value_or("");
  std::string kind = args.text("kind").value_or("info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", message.c_str());
  if (std::optional<std::string> title = args.text("title")) {
    gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  }
  if (std::optional<std::string> cancel = args.text("cancelLabel")) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), plain_label(*cancel).c_str(), GTK_RESPONSE_CANCEL);
  }
  std::string ok = args.text("okLabel").value_or("OK");
  gtk_dialog_add_button(GTK_DIALOG(dialog), plain_label(ok).c_str(), GTK_RESPONSE_OK);
  // A question that warns (the uninstall) must not be answered yes by a
  // stray Enter: its safe button is the default.
  const bool cautious = args.text("cancelLabel") && (kind == "warning" || kind == "error");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                  cautious ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
  auto* req = new MessageRequest{std::move(reply)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_message_response), req,
      [](gpointer data, GClosure*) { delete static_cast<MessageRequest*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
}

}  // namespace launcher
