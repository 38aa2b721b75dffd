// The built program on a real (virtual) X display: started with an empty home folder it shows
// its main window, which is photographed, and a close request ends it with status 0, leaving the
// four tables on disk.
#if defined(TESSARY2_PATH) && defined(TESSARY_XCB)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QStandardPaths>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/support/tests/OSTestSupport.h"
#include "workbench/Messages.h"
#include "workbench/ScreenFit.h"
#include "workbench/tests/FormHarness.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child process started with its own environment; killed if still running at the end.
class TProcess {
 public:
  TProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           int keepFd = -1) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args, envp;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != keepFd) close(fd);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  ~TProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return atom;
}

std::string Property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
  std::string value;
  if (r)
    value.assign(static_cast<const char*>(xcb_get_property_value(r)),
                 xcb_get_property_value_length(r));
  free(r);
  return value;
}

// The viewable top-level window with the title, or 0.
xcb_window_t FindWindow(xcb_connection_t* c, xcb_window_t root, const std::string& title) {
  const xcb_atom_t netName = Atom(c, "_NET_WM_NAME");
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return 0;
  xcb_window_t found = 0;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    if (viewable && (Property(c, children[i], netName) == title ||
                     Property(c, children[i], XCB_ATOM_WM_NAME) == title))
      found = children[i];
  }
  free(tree);
  return found;
}

QImage Photograph(xcb_connection_t* c, xcb_window_t w) {
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  if (!g) return {};
  const int width = g->width, height = g->height;
  free(g);
  xcb_get_image_reply_t* r = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0u), nullptr);
  if (!r) return {};
  QImage image;
  if (r->depth == 24 && xcb_get_image_data_length(r) >= width * height * 4)
    image = QImage(xcb_get_image_data(r), width, height, width * 4, QImage::Format_RGB32).copy();
  free(r);
  return image;
}

bool WaitFor(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// An X server of its own on a free display, without a window manager.
class TXvfb {
 public:
  TXvfb(const std::string& xvfb, const std::string& screen) {
    // A free display: Xvfb picks the number and writes it to the pipe.
    int displayPipe[2];
    if (pipe(displayPipe) != 0) return;
    server_ = std::make_unique<TProcess>(
        std::vector<std::string>{xvfb, "-displayfd", std::to_string(displayPipe[1]), "-screen", "0",
                                 screen, "-nolisten", "tcp"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, displayPipe[1]);
    close(displayPipe[1]);
    std::string number;
    char ch;
    while (read(displayPipe[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(displayPipe[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  // Empty when the server did not start.
  const std::string& Display() const { return display_; }

 private:
  std::unique_ptr<TProcess> server_;
  std::string display_;
};

// The environment of a program shown on the X display Display, with Home as its home.
std::vector<std::string> EnvironmentOnX(const peldan::ostest::TTempDir& home,
                                        const std::string& display) {
  const std::string runtime = home / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // Under the sanitizers: the system's D-Bus library keeps one buffer to the end.
  const std::string suppressions = home / "lsan.supp";
  peldan::ostest::WriteTextFile(suppressions, "leak:libdbus-1.so\n");
  return {"HOME=" + home.Path(),         "DISPLAY=" + display,
          "XDG_RUNTIME_DIR=" + runtime,  "QT_QPA_PLATFORM=xcb",
          "PATH=/usr/bin:/bin",          "LANG=C.UTF-8",
          "LSAN_OPTIONS=suppressions=" + suppressions};
}

TEST(RealWindow, TheProgramShowsItsWindowUnderXAndEndsOnAClose) {
  const std::string xvfb = QStandardPaths::findExecutable("Xvfb").toStdString();
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (a test-only package)";
  TXvfb server(xvfb, "1024x768x24");
  ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
  const std::string& display = server.Display();

  peldan::ostest::TTempDir home;
  TProcess program({TESSARY2_PATH}, EnvironmentOnX(home, display));
  ASSERT_TRUE(program.Started());

  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_window_t window = 0;
  EXPECT_TRUE(WaitFor(std::chrono::seconds(60), [&] {
    window = FindWindow(c, root, "テサリー");
    return window != 0;
  })) << "no main window";

  if (window) {
    // Painted once its pixels differ.
    QImage picture;
    EXPECT_TRUE(WaitFor(std::chrono::seconds(20), [&] {
      picture = Photograph(c, window);
      if (picture.isNull()) return false;
      const QRgb first = picture.pixel(0, 0);
      for (int y = 0; y < picture.height(); y += 4)
        for (int x = 0; x < picture.width(); x += 4)
          if (picture.pixel(x, y) != first) return true;
      return false;
    })) << "the window stays blank";
    const QString folder =
        qEnvironmentVariable("TESSARY_TEST_TMP", QDir::tempPath()) + QStringLiteral("/dialogs");
    QDir().mkpath(folder);
    picture.save(folder + QStringLiteral("/Tessary2-xvfb.png"));

    // A close request as a window manager sends it.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = Atom(c, "WM_PROTOCOLS");
    event.data.data32[0] = Atom(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
  }
  EXPECT_EQ(program.Wait(std::chrono::seconds(30)), 0);
  xcb_disconnect(c);

  const fs::path tables = fs::path(home.Path()) / ".local/share/korv/tessary/TessaryDB";
  for (const char* table : {"SinseiT13", "SinseiT32", "CSConM", "Opcfg"})
    for (const char* ext : {".dat", ".idx"})
      EXPECT_TRUE(fs::exists(tables / (std::string(table) + ext))) << table << ext;
}

// A window manager on the display (openbox, a test-only package), ready once it has announced
// itself on the root window; ended with the object.
class TWindowManager {
 public:
  TWindowManager(const std::string& openbox, const std::vector<std::string>& environment,
                 const std::string& display) {
    process_ = std::make_unique<TProcess>(std::vector<std::string>{openbox}, environment);
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t check = Atom(c, "_NET_SUPPORTING_WM_CHECK");
    ready_ = WaitFor(std::chrono::seconds(20), [&] { return !Property(c, root, check).empty(); });
    xcb_disconnect(c);
  }
  bool Ready() const { return ready_; }

 private:
  std::unique_ptr<TProcess> process_;
  bool ready_ = false;
};

// On a real X display, where the box is placed before its text is laid out and before a window
// manager frames it, a message box is centred on the window it belongs to at the size it is
// shown at: whether its text wraps or not, and when it follows another box, at a moment no
// window is active. The measure runs in a copy of this test program on Xvfb (at the program's
// usual screen size), as the program runs: without a window manager and under openbox.
TEST(RealWindow, MessageBoxesAreCentredOnTheirWindow) {
  const std::string xvfb = QStandardPaths::findExecutable("Xvfb").toStdString();
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (a test-only package)";
  TXvfb server(xvfb, "1366x768x24");
  ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
  peldan::ostest::TTempDir home;
  std::vector<std::string> environment = EnvironmentOnX(home, server.Display());
  auto measure = [&](const char* manager) {
    SCOPED_TRACE(manager ? manager : "no window manager");
    std::vector<std::string> env = environment;
    env.push_back("TESSARY_ON_REAL_X=1");
    if (manager) env.push_back(std::string("TESSARY_WINDOW_MANAGER=") + manager);
    TProcess measure({fs::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=RealWindowOnX.MessageBoxesAreCentred"},
                     env);
    ASSERT_TRUE(measure.Started());
    EXPECT_EQ(measure.Wait(std::chrono::seconds(60)), 0) << "see the measure's output above";
  };
  measure(nullptr);

  const std::string openbox = QStandardPaths::findExecutable("openbox").toStdString();
  if (openbox.empty()) GTEST_SKIP() << "openbox is not installed (a test-only package)";
  TWindowManager manager(openbox, environment, server.Display());
  ASSERT_TRUE(manager.Ready()) << "openbox did not start";
  measure("openbox");
}

// Where a window stands on the screen as the X server has it: the outermost window below the
// root that holds it (the window manager's frame, or the window itself without one).
QRect OnScreen(xcb_connection_t* c, xcb_window_t w) {
  for (;;) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (!tree) return {};
    const xcb_window_t parent = tree->parent, root = tree->root;
    free(tree);
    if (parent == root || parent == XCB_WINDOW_NONE) {
      xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
      if (!g) return {};
      const QRect r(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
      free(g);
      return r;
    }
    w = parent;
  }
}

// The measure itself, run by the test above.
TEST(RealWindowOnX, MessageBoxesAreCentred) {
  if (qEnvironmentVariableIsEmpty("TESSARY_ON_REAL_X")) GTEST_SKIP() << "run on Xvfb only";
  InstallScreenFit();  // as the program has it
  TQtMessageService qt;
  TMessageServiceScope real(qt);
  QWidget owner;
  owner.setWindowTitle(QStringLiteral("テサリー"));
  owner.setGeometry(300, 120, 640, 480);
  owner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner, 5000));
  // The windows as the X server has them, framed, not as the program believes they are.
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(x));
  const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> closeX(x, xcb_disconnect);
  const bool framedByManager = !qEnvironmentVariableIsEmpty("TESSARY_WINDOW_MANAGER");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !framedByManager || OnScreen(x, owner.winId()).size() != owner.size(); }, 5000));
  QTest::qWait(300);  // settled where the window manager put it
  const QRect ownerAt = OnScreen(x, owner.winId());
  // A box's own frame is drawn only once it is shown: until then it is taken to be framed as its
  // owner is, whose frame may have a thicker edge at the bottom for resizing.
  const int tolerance = framedByManager ? 3 : 1;
  const QString line =
      QStringLiteral("保存した事案を読み込めなかったため、一覧を読み込み直します。");
  const QString shortText = QStringLiteral("データを削除しますか？");
  const QString wrapping = line.repeated(4) + QStringLiteral("\r\n\r\n") + line.repeated(3);
  const struct {
    const char* what;
    std::vector<QString> texts;  // shown one right after the other; each is measured
  } cases[] = {
      {"one short line", {shortText}},
      {"lines that wrap", {wrapping}},
      {"a path without spaces",
       {QStringLiteral("データベースフォルダ：") + QStringLiteral("/srv/share/").repeated(24)}},
      {"a box after a box",
       {shortText, QStringLiteral("他のパソコンでこの事案が削除されています。")}},
      {"a wrapping box after a box", {shortText, wrapping}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    owner.activateWindow();
    QApplication::setActiveWindow(&owner);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &owner; }, 5000));
    std::vector<QRect> boxes;
    std::vector<QWidget*> parents;
    // Each box is measured once it stands still (in its frame, under a window manager), then
    // closed; the next is awaited from there.
    std::function<void(QWidget*)> measure = [&](QWidget* w) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(w, 5000));
      QRect at = OnScreen(x, w->winId());
      for (int still = 0, waited = 0; still < 4 && waited < 3000; waited += 50) {
        QTest::qWait(50);
        const QRect now = OnScreen(x, w->winId());
        const bool framed = !framedByManager || now.size() != w->size();
        still = framed && now == at ? still + 1 : 0;
        at = now;
      }
      boxes.push_back(at);
      parents.push_back(w->parentWidget());
      // The next box may stand where this one stood in memory: told apart by a mark.
      w->setProperty("measured", true);
      if (boxes.size() < c.texts.size())
        test::WhenModal(measure, 5000,
                        [](QWidget* next) { return !next->property("measured").toBool(); });
      static_cast<QDialog*>(w)->reject();
    };
    test::WhenModal(measure);
    for (const QString& text : c.texts)
      Messages().Show(text.toStdString(), "", TMsgIcon::Information, TMsgButtons::Ok);
    ASSERT_EQ(boxes.size(), c.texts.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(parents[i], &owner);
      const QPoint off = boxes[i].center() - ownerAt.center();
      EXPECT_LE(std::abs(off.x()), tolerance) << boxes[i].width() << "x" << boxes[i].height();
      EXPECT_LE(std::abs(off.y()), tolerance) << boxes[i].width() << "x" << boxes[i].height();
    }
  }
}

}  // namespace
}  // namespace tessary
#endif
