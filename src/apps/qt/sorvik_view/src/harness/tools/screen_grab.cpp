// sorvik_view_screen_grab [--tab N] FILE.png: saves the whole screen of the
// display in DISPLAY (for example a virtual one under Xvfb) as an image. Used
// by scripts/run.sh to show the main window where no display is at hand.
// With --tab N it first presses Ctrl+Tab N times, so that the main window
// shows its tab N (the tabs count from 0) when the shot is taken.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QThread>

namespace {

// Ctrl+Tab key presses through the X test extension, loaded at run time so
// that the tool needs no X development headers.
bool press_ctrl_tab(int times) {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW);
    void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
    if (x11 == nullptr || xtst == nullptr) {
        std::fprintf(stderr, "no X test extension library\n");
        return false;
    }
    using open_fn = void* (*)(const char*);
    using keycode_fn = unsigned char (*)(void*, unsigned long);
    using key_fn = int (*)(void*, unsigned int, int, unsigned long);
    using display_fn = int (*)(void*);
    auto* open_display = reinterpret_cast<open_fn>(dlsym(x11, "XOpenDisplay"));
    auto* keysym_to_keycode = reinterpret_cast<keycode_fn>(dlsym(x11, "XKeysymToKeycode"));
    auto* flush = reinterpret_cast<display_fn>(dlsym(x11, "XFlush"));
    auto* close_display = reinterpret_cast<display_fn>(dlsym(x11, "XCloseDisplay"));
    auto* fake_key = reinterpret_cast<key_fn>(dlsym(xtst, "XTestFakeKeyEvent"));
    if (open_display == nullptr || keysym_to_keycode == nullptr || flush == nullptr || close_display == nullptr ||
        fake_key == nullptr) {
        std::fprintf(stderr, "X test extension functions missing\n");
        return false;
    }
    void* display = open_display(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open the display\n");
        return false;
    }
    constexpr unsigned long control_l = 0xffe3;
    constexpr unsigned long tab = 0xff09;
    const unsigned int control_code = keysym_to_keycode(display, control_l);
    const unsigned int tab_code = keysym_to_keycode(display, tab);
    for (int i = 0; i < times; ++i) {
        fake_key(display, control_code, 1, 0);
        fake_key(display, tab_code, 1, 0);
        fake_key(display, tab_code, 0, 0);
        fake_key(display, control_code, 0, 0);
        flush(display);
        QThread::msleep(200);
    }
    close_display(display);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    int tab = 0;
    int arg = 1;
    if (argc > 2 && std::strcmp(argv[1], "--tab") == 0) {
        tab = std::atoi(argv[2]);
        arg = 3;
    }
    if (argc <= arg) {
        std::fprintf(stderr, "usage: %s [--tab N] FILE.png\n", argv[0]);
        return 2;
    }
    if (tab > 0) {
        if (!press_ctrl_tab(tab)) {
            return 1;
        }
        // Let the program repaint the new tab.
        QThread::msleep(1500);
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        std::fprintf(stderr, "no screen\n");
        return 1;
    }
    const QPixmap shot = screen->grabWindow(0);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[arg]))) {
        std::fprintf(stderr, "cannot save %s\n", argv[arg]);
        return 1;
    }
    return 0;
}
