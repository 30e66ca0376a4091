/*
 * Shows the web interface in a native GTK window with a WebKitGTK view, loading both libraries
 * with dlopen and calling the few functions it needs through pointers looked up by name. Library
 * opens one shared object, throwing Error on failure, and symbol resolves a function, throwing
 * when it is missing. show_native_window must call gtk_init_check before any other GTK call, then
 * builds the window, attaches the view and blocks in gtk_main.
 */
#include "launcher/window.h"

#include <dlfcn.h>

#include "error.h"

namespace quillmark::launcher {
namespace {

// The few GTK/WebKitGTK entry points used, declared by hand: loading them at run time keeps the
// executable free of a link-time dependency on the 770 MB of development packages.
using GtkInitCheck = int (*)(int*, char***);
using GtkWindowNew = void* (*)(int);
using GtkWindowSetTitle = void (*)(void*, const char*);
using GtkWindowSetDefaultSize = void (*)(void*, int, int);
using GtkWidgetSetSizeRequest = void (*)(void*, int, int);
using GtkContainerAdd = void (*)(void*, void*);
using GtkWidgetShowAll = void (*)(void*);
using GtkMain = void (*)();
using GtkMainQuit = void (*)();
using GSignalConnectData = unsigned long (*)(void*, const char*, void (*)(), void*, void*, int);
using WebViewNew = void* (*)();
using WebViewLoadUri = void (*)(void*, const char*);

class Library {
 public:
  explicit Library(const char* name) : handle_(dlopen(name, RTLD_NOW | RTLD_GLOBAL)) {
    if (handle_ == nullptr) {
      const char* why = dlerror();
      // dlerror's text is preferred because it names the actual cause, such as a missing
      // dependency.
      throw Error(ErrorKind::RuntimeError, why ? why : std::string("cannot load ") + name);
    }
  }
  // The libraries stay loaded: GTK registers types and threads that outlive any window.
  template <typename F>
  F symbol(const char* name) const {
    void* p = dlsym(handle_, name);
    // A missing symbol aborts before any partial window is shown.
    if (p == nullptr) throw Error(ErrorKind::RuntimeError, std::string("missing symbol ") + name);
    return reinterpret_cast<F>(p);
  }

 private:
  void* handle_;
};

}  // namespace

void show_native_window(const std::string& title, const std::string& url) {
  Library gtk("libgtk-3.so.0");
  Library webkit("libwebkit2gtk-4.1.so.0");
  auto gtk_init_check = gtk.symbol<GtkInitCheck>("gtk_init_check");
  // Returns false when no display can be opened, for example over a plain SSH session.
  if (!gtk_init_check(nullptr, nullptr)) {
    throw Error(ErrorKind::RuntimeError, "cannot open a display");
  }
  // 0 is GTK_WINDOW_TOPLEVEL.
  auto window = gtk.symbol<GtkWindowNew>("gtk_window_new")(0);
  if (window == nullptr) throw Error(ErrorKind::RuntimeError, "cannot create a window");
  gtk.symbol<GtkWindowSetTitle>("gtk_window_set_title")(window, title.c_str());
  gtk.symbol<GtkWindowSetDefaultSize>("gtk_window_set_default_size")(window, 1280, 900);
  gtk.symbol<GtkWidgetSetSizeRequest>("gtk_widget_set_size_request")(window, 1024, 700);
  auto view = webkit.symbol<WebViewNew>("webkit_web_view_new")();
  if (view == nullptr) throw Error(ErrorKind::RuntimeError, "cannot create a web view");
  gtk.symbol<GtkContainerAdd>("gtk_container_add")(window, view);
  webkit.symbol<WebViewLoadUri>("webkit_web_view_load_uri")(view, url.c_str());
  auto quit = gtk.symbol<GtkMainQuit>("gtk_main_quit");
  // Closing the window emits destroy, which calls gtk_main_quit so that gtk_main below returns.
  gtk.symbol<GSignalConnectData>("g_signal_connect_data")(window, "destroy", quit, nullptr, nullptr, 0);
  gtk.symbol<GtkWidgetShowAll>("gtk_widget_show_all")(window);
  // Blocks the calling thread until the window is closed.
  gtk.symbol<GtkMain>("gtk_main")();
}

}  // namespace quillmark::launcher
