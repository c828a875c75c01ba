// The file manager's "show items" call over a private session bus: a fake
// file manager on it records what it was asked, or answers with an error;
// where it is missing, the folder is opened instead.
#include "main/shell/file_manager.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/command_fakes.h"

namespace zarvin::shell {
namespace {

using zarvin::testing::FakeOpener;

// The argument types here must agree with the format string in on_call: GDBus checks an incoming
// call against this declaration before it runs the handler.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// A file manager on its own thread and connection. It answers ShowItems
// with success, or with an error when `fails`.
class FakeFileManager {
 public:
  // The thread starts in the body, not in the initializer list, because serve uses loop_, mutex_
  // and calls_, which are declared after thread_ and would not be built yet. The wait holds the
  // constructor until the bus name has been requested, so a test can't call too early.
  FakeFileManager(const std::string& address, bool fails) : fails_(fails) {
    std::promise<void> ready;
    auto up = ready.get_future();
    thread_ = std::thread([this, address, &ready] { serve(address, ready); });
    up.wait();
  }
  // The join keeps the members alive until serve has released its objects; destroying a thread
  // that is still joinable would end the process.
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // Returns a copy made under the lock, since on_call appends from the manager's thread.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve(const std::string& address, std::promise<void>& ready) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls to the context that is thread-default when the object is registered.
    // Without this push they would go to the global context, which no loop runs here, and
    // ShowItems would go unanswered.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // The message-bus flag makes the connection introduce itself to the bus daemon; without it
    // this would be a plain peer connection, unable to request a name.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever finds the name also finds
    // the object. Passing this is what lets the static handler reach the instance.
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    // A call that arrives before the loop starts waits in the context until it runs.
    ready.set_value();
    g_main_loop_run(loop_);
    // Closing the connection gives up the bus name, so the next table row can start without a file
    // manager or claim the name anew.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeFileManager*>(data);
    std::vector<std::string> call{method};
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // The iterator is newly allocated and must be freed, while the strings read with & still
    // belong to parameters, so they are copied into call.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) call.emplace_back(uri);
    g_variant_iter_free(uris);
    // The prefix keeps an empty startup id visible in the record, as "startup:".
    call.push_back(std::string("startup:") + startup);
    {
      // The call is recorded before it is answered, refusals included, so a caller that waits for
      // the reply will find it in calls(). The lock is released before replying.
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(call);
    }
    if (self->fails_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "no window");
    } else {
      // A null value sends an empty reply, which fits a method declared without output arguments.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  bool fails_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
  }
  // Managers local to a test body are gone by now, so they disconnect while the bus is still up.
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  GTestDBus* bus_ = nullptr;
  std::string address_;
  FakeOpener fallback_;
};

TEST_F(FileManagerTest, AFileManagerOnTheBusSelectsTheFileAndNothingElseOpens) {
  FakeFileManager manager(address_, false);
  FileManagerOpener opener(fallback_, address_);
  EXPECT_EQ(opener.show_in_folder("/home/amir/Zarvin output/برنامه #1 100%.pdf"), Status::ok());
  // The space, # and % are escaped as %20, %23 and %25, and the Persian letters as their UTF-8
  // bytes; a bare # would begin a URI fragment. The slashes stay as they are.
  const std::vector<std::vector<std::string>> expected = {
      {"ShowItems",
       "file:///home/amir/Zarvin%20output/%D8%A8%D8%B1%D9%86%D8%A7%D9%85%D9%87%20%231%20100%25.pdf",
       "startup:"}};
  EXPECT_EQ(manager.calls(), expected);
  EXPECT_TRUE(fallback_.opened.empty());
  // Opening a file or folder is the fallback's business.
  EXPECT_EQ(opener.open("/home/amir/a.pdf"), Status::ok());
  // The single entry also shows that the earlier show_in_folder left nothing with the fallback.
  EXPECT_EQ(fallback_.opened, std::vector<std::string>{"/home/amir/a.pdf"});
}

// Whatever keeps the file manager from showing the file, its folder opens,
// and the folder opener's failure is the answer.
TEST_F(FileManagerTest, WithoutAFileManagerTheFolderOpens) {
  // The manager field says whether a fake joins the bus, and folder is the parent of path that the
  // fallback must receive.
  struct Case {
    const char* what;
    bool manager;
    bool manager_fails;
    std::string bus;
    const char* path;
    const char* folder;
  } cases[] = {
      {"no file manager on the bus", false, false, address_, "/out/a b.pdf", "/out"},
      {"the file manager refuses", true, true, address_, "/out/sub/c.mp4", "/out/sub"},
      {"no bus at all", false, false, "unix:path=/nonexistent/zarvin-bus", "/out/d.txt", "/out"},
      {"a relative path makes no file URI", true, false, address_, "rel/e.txt", "rel"},
  };
  for (const Case& c : cases) {
    // A fresh fallback for each row, so its record holds that row's folder alone. The manager
    // likewise ends with its row.
    FakeOpener fallback;
    std::optional<FakeFileManager> manager;
    if (c.manager) manager.emplace(address_, c.manager_fails);
    FileManagerOpener opener(fallback, c.bus);
    EXPECT_EQ(opener.show_in_folder(c.path), Status::ok()) << c.what;
    EXPECT_EQ(fallback.opened, std::vector<std::string>{c.folder}) << c.what;
    // This holds for the relative-path row alone: the manager would have accepted, yet it was
    // never asked.
    if (manager && !c.manager_fails) {
      EXPECT_TRUE(manager->calls().empty()) << c.what;
    }
  }
  // No manager is on the bus at this point, so the folder opener's ENOENT has to come back as the
  // result.
  fallback_.result = Status::from_errno(ENOENT);
  FileManagerOpener opener(fallback_, address_);
  EXPECT_EQ(opener.show_in_folder("/gone/f.pdf").message(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zarvin::shell
