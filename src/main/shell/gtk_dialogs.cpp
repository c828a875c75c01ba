/*
 * Bridges blocking callers to GTK dialogs that must run on the main thread. A picker allocates a
 * Chooser, posts the work of showing it to the main thread and waits on a future; the response
 * handler fulfils the promise and frees the Chooser. The preset variant answers from stored values
 * without any dialog. The message box does not block and reports its closing through a callback.
 */
#include "main/shell/gtk_dialogs.h"

#include <future>
#include <memory>

#include "main/shell/worker_pool.h"

namespace zarvin::shell {

namespace {

using Path = std::filesystem::path;

// One pending question, shared by the waiting thread and the main thread. The response handler
// deletes it, so the picker must not touch it after posting, except through the future it already
// took.
template <typename T>
struct Chooser {
  GtkFileChooserNative* dialog = nullptr;
  std::promise<T> answer;
};

// Copies the path because GLib's string has to be released with g_free.
std::optional<Path> local_path(GFile* file) {
  char* path = g_file_get_path(file);
  if (!path) return std::nullopt;  // not a local file
  Path out(path);
  g_free(path);
  return out;
}

// A dismissed dialog gives an empty list. An accepted one gives one entry per chosen item, with
// nullopt for those that have no local path, so the caller can tell the two cases apart.
void on_files_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* chooser = static_cast<Chooser<std::vector<std::optional<Path>>>*>(data);
  std::vector<std::optional<Path>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item; item = item->next)
      chosen.push_back(local_path(G_FILE(item->data)));
    // The caller owns both the list and the file objects in it, so both are released.
    g_slist_free_full(files, g_object_unref);
  }
  // The promise is fulfilled before the Chooser that contains it is deleted; the future keeps the
  // shared result alive.
  chooser->answer.set_value(std::move(chosen));
  g_object_unref(chooser->dialog);
  delete chooser;
}

// Unlike the file picker, this gives nullopt both for a dismissed dialog and for a folder without
// a local path.
void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* chooser = static_cast<Chooser<std::optional<Path>>*>(data);
  std::optional<Path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      chosen = local_path(file);
      g_object_unref(file);
    }
  }
  chooser->answer.set_value(std::move(chosen));
  g_object_unref(chooser->dialog);
  delete chooser;
}

// The caller owns the returned dialog; the response handlers drop that reference.
GtkFileChooserNative* new_chooser(GtkWindow* parent, GtkFileChooserAction action,
                                  const std::optional<Path>& start_dir) {
  // No title: the platform's own.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Without a remembered folder the home folder, not the chooser's "Recent".
  const std::string folder = start_dir ? start_dir->string() : std::string(g_get_home_dir());
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
  return dialog;
}

}  // namespace

// Must not be called on the main thread: the answer comes from a handler that runs there, so
// waiting would block the very loop that delivers it.
std::vector<std::optional<Path>> GtkDialogs::pick_files(const std::optional<Path>& start_dir) {
  auto* chooser = new Chooser<std::vector<std::optional<Path>>>;
  // The future is taken before posting, since the main thread may answer and delete the Chooser at
  // any time afterwards.
  auto answer = chooser->answer.get_future();
  // The start folder is captured by value. The captured object stays alive because this call does
  // not return before the answer.
  post_to_main([this, chooser, start_dir] {
    chooser->dialog = new_chooser(parent_(), GTK_FILE_CHOOSER_ACTION_OPEN, start_dir);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser->dialog);
    gtk_file_chooser_set_select_multiple(fc, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "MPEG-TS");
    for (const char* pattern : {"*.ts", "*.trp", "*.mts", "*.m2ts"}) {
      gtk_file_filter_add_pattern(filter, pattern);
    }
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    g_signal_connect(chooser->dialog, "response", G_CALLBACK(on_files_response), chooser);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser->dialog));
  });
  return answer.get();
}

std::optional<Path> GtkDialogs::pick_folder(const std::optional<Path>& start_dir) {
  auto* chooser = new Chooser<std::optional<Path>>;
  auto answer = chooser->answer.get_future();
  post_to_main([this, chooser, start_dir] {
    chooser->dialog = new_chooser(parent_(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, start_dir);
    g_signal_connect(chooser->dialog, "response", G_CALLBACK(on_folder_response), chooser);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser->dialog));
  });
  return answer.get();
}

std::vector<std::optional<Path>> PresetDialogs::pick_files(const std::optional<Path>& start_dir) {
  // A preset empty list is still an answer and stands for a cancelled dialog; only an absent one
  // reaches the real picker.
  if (!files_) return real_.pick_files(start_dir);
  return {files_->begin(), files_->end()};
}

std::optional<Path> PresetDialogs::pick_folder(const std::optional<Path>& start_dir) {
  // Two levels of optional: the outer says whether a choice is preset, the inner is that choice,
  // with nullopt for cancelled.
  if (!folder_) return real_.pick_folder(start_dir);
  return *folder_;
}

namespace {

// The response code is ignored, so pressing the button and closing the box count the same.
void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  auto* done = static_cast<std::function<void()>*>(data);
  // The box is destroyed before the callback runs, so the callback may open another one.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*done)();
  delete done;
}

}  // namespace

void show_message_box(GtkWindow* parent, const std::string& text,
                      const std::optional<std::string>& title,
                      const std::optional<std::string>& kind,
                      const std::optional<std::string>& button, std::function<void()> done) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  // An absent kind equals neither string and leaves the box at "info".
  if (kind == "warning") type = GTK_MESSAGE_WARNING;
  if (kind == "error") type = GTK_MESSAGE_ERROR;
  // The text goes in as an argument to "%s", so percent signs in it are printed as they are.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      button ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", text.c_str());
  // The page names the button in its own language; the toolkit's "OK"
  // follows the system's language, which may be another.
  if (button) gtk_dialog_add_button(GTK_DIALOG(dialog), button->c_str(), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), title ? title->c_str() : "");
  // The callback moves to the heap because this function returns while the box is still open; the
  // response handler deletes it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new std::function<void()>(std::move(done)));
  gtk_widget_show(dialog);
}

}  // namespace zarvin::shell
