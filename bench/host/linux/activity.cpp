// The bench's desktop activities: a terminal someone types into, a terminal
// whose text scrolls, a window being dragged across the screen, full-screen
// motion like a film, and full-screen noise (the codec's worst case).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "../activity.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The process environment, from which each child's environment is built.
extern char** environ;

namespace morvanta::bench {
namespace {

// Children inherit this process's environment, with every DISPLAY entry replaced by the given
// display. stdout and stderr go to /dev/null, posix_spawnp looks the program up on PATH, and the
// result is -1 if spawning fails. argv is copied because posix_spawnp takes non-const char
// pointers.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& display) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) envStrings.emplace_back(*e);
  envStrings.push_back("DISPLAY=" + display);
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Child processes (terminals, xdotool), ended with the activity.
class Processes : public Activity {
 public:
  // Each child gets SIGTERM and is then reaped with waitpid, in the order they were started.
  ~Processes() override {
    for (pid_t p : pids_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }
  // A failed spawn is not recorded; when StartActivity then returns null, destroying this object
  // ends the children already started.
  bool Add(const std::vector<std::string>& argv, const std::string& display) {
    const pid_t p = Spawn(argv, display);
    if (p > 0) pids_.push_back(p);
    return p > 0;
  }

 private:
  std::vector<pid_t> pids_;
};

// Drawing of our own at 60 steps per second on a thread.
class Animation : public Activity {
 public:
  // The constructor opens a display connection of its own; if that fails, no thread starts and
  // ok() is false.
  enum class Kind { Dragging, Video, Noise };
  Animation(const std::string& display, Kind kind) : kind_(kind) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    thread_ = std::thread([this] { Run(); });
  }
  // The thread is joined before XCloseDisplay because Run uses dpy_ until it returns.
  ~Animation() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  // Runs on the animation thread and makes all X calls on dpy_ after construction; it steps every
  // 16,666 µs until stop_ is set.
  void Run() {
    const int screen = DefaultScreen(dpy_);
    const int w = DisplayWidth(dpy_, screen);
    const int h = DisplayHeight(dpy_, screen);
    const Window root = RootWindow(dpy_, screen);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    Window win = 0;
    XImage* image = nullptr;
    std::vector<char> pixels;
    // One period of a smooth wave, 0..255, for the film-like scene.
    std::vector<int> wave(1024);
    // 1024 entries so that an index masked with & 1023 wraps around; values run from 0 to 255.
    for (size_t i = 0; i < wave.size(); ++i)
      wave[i] = static_cast<int>(127.5 + 127.5 * std::sin(static_cast<double>(i) * 2 * M_PI / 1024));
    // Where the full-screen pictures go: a window covering the screen, not
    // the root window, which a rootless X server (XWayland under a Wayland
    // compositor) never shows.
    Window target = root;
    if (kind_ != Kind::Dragging) {
      // Four bytes per pixel; the XImage uses pixels as its data, with depth 24 and 32-bit
      // padding.
      pixels.resize(static_cast<size_t>(w) * h * 4);
      image = XCreateImage(dpy_, DefaultVisual(dpy_, screen), 24, ZPixmap, 0, pixels.data(), static_cast<unsigned>(w),
                           static_cast<unsigned>(h), 32, 0);
      if (kind_ == Kind::Noise || kind_ == Kind::Video) {
        XSetWindowAttributes attrs{};
        // override_redirect keeps a window manager from placing or decorating the window.
        attrs.override_redirect = True;
        win = XCreateWindow(dpy_, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
        XMapWindow(dpy_, win);
        target = win;
      }
    } else {
      // A window with a title-bar-like strip and some content, dragged around.
      XSetWindowAttributes attrs{};
      attrs.override_redirect = True;
      attrs.background_pixel = 0xE8E8E8;
      win = XCreateWindow(dpy_, root, 100, 100, 640, 400, 1, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attrs);
      XMapWindow(dpy_, win);
    }
    auto next = std::chrono::steady_clock::now();
    for (int step = 0; !stop_; ++step) {
      if (kind_ == Kind::Noise) {
        // A moving XOR texture: no two neighbouring pixels alike, the worst
        // case for any video codec.
        for (int y = 0; y < h; ++y) {
          uint32_t* row = reinterpret_cast<uint32_t*>(pixels.data()) + static_cast<size_t>(y) * w;
          for (int x = 0; x < w; ++x) {
            // The offsets shift by 7 in x and 3 in y per step, so every frame changes the whole
            // screen.
            const int v = (x + step * 7) ^ (y + step * 3);
            row[x] = static_cast<uint32_t>((v & 0xff) << 16 | ((v >> 2) & 0xff) << 8 | ((x * y + step) & 0x7f));
          }
        }
        XPutImage(dpy_, target, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
      } else if (kind_ == Kind::Video) {
        // Like a film: a slowly panning scene of smooth colour fields with
        // objects moving across it, every pixel changing every frame.
        for (int y = 0; y < h; ++y) {
          uint32_t* row = reinterpret_cast<uint32_t*>(pixels.data()) + static_cast<size_t>(y) * w;
          // Each channel averages two of the three waves, which shift by 2 in y, 3 in x and 5
          // along the diagonal per step.
          const int sy = wave[static_cast<size_t>((y + step * 2) & 1023)];
          for (int x = 0; x < w; ++x) {
            const int sx = wave[static_cast<size_t>((x + step * 3) & 1023)];
            const int sd = wave[static_cast<size_t>(((x + y) / 2 + step * 5) & 1023)];
            row[x] = static_cast<uint32_t>(((sx + sy) / 2) << 16 | ((sy + sd) / 2) << 8 | ((sx + sd) / 2));
          }
        }
        // Six discs with radii 60 to 135, whose centres stay between r and size-r. For n = 0 the
        // colour is 0x204080 plus a shading of (dx+dy+2r)/8, which runs from 0 to about r/2 across
        // the disc.
        for (int n = 0; n < 6; ++n) {
          const double t = step / 60.0 + n * 1.7;
          const int r = 60 + 15 * n;
          const int cx = static_cast<int>((w - 2 * r) * (0.5 + 0.5 * std::sin(t * (0.7 + 0.1 * n)))) + r;
          const int cy = static_cast<int>((h - 2 * r) * (0.5 + 0.5 * std::cos(t * (0.5 + 0.13 * n)))) + r;
          const uint32_t colour = 0x204080u * static_cast<uint32_t>(n + 1) & 0xffffffu;
          for (int y = std::max(0, cy - r); y < std::min(h, cy + r); ++y) {
            uint32_t* row = reinterpret_cast<uint32_t*>(pixels.data()) + static_cast<size_t>(y) * w;
            const int dy = y - cy;
            for (int x = std::max(0, cx - r); x < std::min(w, cx + r); ++x) {
              const int dx = x - cx;
              if (dx * dx + dy * dy < r * r) row[x] = colour + static_cast<uint32_t>((dx + dy + 2 * r) / 8);
            }
          }
        }
        XPutImage(dpy_, target, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
      } else {
        const double t = step / 60.0;
        // 660 and 420 leave room for the 640x400 window, its 1-pixel border and a margin, so the
        // window stays on screen.
        const int x = static_cast<int>((w - 660) * (0.5 + 0.5 * std::sin(t * 0.9)));
        const int y = static_cast<int>((h - 420) * (0.5 + 0.5 * std::sin(t * 1.3)));
        XMoveWindow(dpy_, win, x, y);
        XSetForeground(dpy_, gc, 0x3060A0);
        XFillRectangle(dpy_, win, gc, 0, 0, 640, 24);
        XSetForeground(dpy_, gc, 0x202020);
        for (int line = 0; line < 20; ++line) XFillRectangle(dpy_, win, gc, 12, 40 + line * 17, 200 + (line * 37) % 400, 9);
      }
      // XSync waits until the server has processed the step before sleeping to the next tick.
      XSync(dpy_, False);
      next += std::chrono::microseconds(16666);
      std::this_thread::sleep_until(next);
      // After falling more than 100 ms behind, the schedule restarts from now.
      if (std::chrono::steady_clock::now() > next + std::chrono::milliseconds(100)) next = std::chrono::steady_clock::now();
    }
    if (image) {
      // data is cleared because XDestroyImage would otherwise free the buffer that the pixels
      // vector owns.
      image->data = nullptr;
      XDestroyImage(image);
    }
    if (win) XDestroyWindow(dpy_, win);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  Display* dpy_ = nullptr;
  const Kind kind_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// The three drawn activities need only their own display connection; the others start processes
// and wait a second for them to appear.
std::unique_ptr<Activity> StartActivity(const std::string& name, const std::string& display) {
  if (name == "dragging" || name == "video" || name == "noise") {
    auto a = std::make_unique<Animation>(display, name == "dragging" ? Animation::Kind::Dragging
                                                  : name == "video"  ? Animation::Kind::Video
                                                                     : Animation::Kind::Noise);
    if (!a->ok()) return nullptr;
    return a;
  }
  auto p = std::make_unique<Processes>();
  // A 160x50 xterm at the top left, with -fn 9x15 for its font.
  const std::vector<std::string> terminal = {"xterm", "-geometry", "160x50+0+0", "-fa", "", "-fn", "9x15"};
  if (name == "idle") {
    if (!p->Add(terminal, display)) return nullptr;
  } else if (name == "typing") {
    if (!p->Add(terminal, display)) return nullptr;
    // Gives the xterm 800 ms to come up before xdotool starts typing into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::string text;
    // Forty numbered echo lines, typed 40 ms per key.
    for (int i = 0; i < 40; ++i) text += "echo the quick brown fox jumps over the lazy dog " + std::to_string(i) + "\n";
    if (!p->Add({"xdotool", "search", "--sync", "--class", "XTerm", "windowfocus", "--sync", "type", "--delay", "40", text},
                display))
      return nullptr;
  } else if (name == "scrolling") {
    auto argv = terminal;
    argv.insert(argv.end(), {"-e", "sh", "-c",
                             "i=0; while true; do i=$((i+1)); echo \"line $i: the quick brown fox jumps over the lazy "
                             "dog, 0123456789 abcdefghijklmnopqrstuvwxyz\"; sleep 0.02; done"});
    if (!p->Add(argv, display)) return nullptr;
  } else {
    return nullptr;
  }
  // The terminal gets one second to show before the activity is returned as started.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  return p;
}

}  // namespace morvanta::bench
