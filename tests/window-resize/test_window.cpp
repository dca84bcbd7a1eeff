// A test application for the window-resize tests: opens windows on $DISPLAY, waits until
// the window manager has taken them, prints "WINDOWS <id>...", then answers commands
// on standard input, one per line:
//   bounds <id>  -> "BOUNDS x y width height" of the window with its frame, or "BOUNDS none"
//   run <json>   -> runs the --tool program as its own child with <json> as the only
//                   argument and prints "RESULT <status> <standard output>"
// and exits at the end of standard input.
//
// Options: --title T, --size WxH, --at X,Y, --min WxH, --fixed, --minimize,
// --fullscreen, --above, --count N, --tool PATH,
// --keep-size (the application puts its size back whenever something else changes it),
// --client-frame L,R,T,B (the window draws its own decorations: no manager decorations,
// and an invisible margin of those widths announced in _GTK_FRAME_EXTENTS).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string title = "Test window";
    int width = 400;
    int height = 300;
    std::optional<std::pair<int, int>> at;
    std::optional<std::pair<int, int>> minimum;
    bool fixed = false;
    bool minimize = false;
    bool fullscreen = false;
    bool above = false;
    bool keepSize = false;
    std::optional<std::array<long, 4>> clientFrame;
    int count = 1;
    std::string tool;
};

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

bool parsePair(const char* text, char separator, std::pair<int, int>& out) {
    char sep = 0;
    return std::sscanf(text, "%d%c%d", &out.first, &sep, &out.second) == 3 && sep == separator;
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        std::pair<int, int> pair;
        if (a == "--title" && hasValue) {
            o.title = argv[++i];
        } else if (a == "--size" && hasValue && parsePair(argv[++i], 'x', pair)) {
            o.width = pair.first;
            o.height = pair.second;
        } else if (a == "--at" && hasValue && parsePair(argv[++i], ',', pair)) {
            o.at = pair;
        } else if (a == "--min" && hasValue && parsePair(argv[++i], 'x', pair)) {
            o.minimum = pair;
        } else if (a == "--count" && hasValue) {
            o.count = std::atoi(argv[++i]);
        } else if (a == "--tool" && hasValue) {
            o.tool = argv[++i];
        } else if (a == "--fixed") {
            o.fixed = true;
        } else if (a == "--minimize") {
            o.minimize = true;
        } else if (a == "--fullscreen") {
            o.fullscreen = true;
        } else if (a == "--above") {
            o.above = true;
        } else if (a == "--keep-size") {
            o.keepSize = true;
        } else if (a == "--client-frame" && hasValue) {
            std::array<long, 4> e{};
            if (std::sscanf(argv[++i], "%ld,%ld,%ld,%ld", &e[0], &e[1], &e[2], &e[3]) != 4) {
                return std::nullopt;
            }
            o.clientFrame = e;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

std::optional<std::vector<unsigned long>> longs(Display* d, Window w, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success ||
        type == None || data == nullptr) {
        if (data != nullptr) {
            XFree(data);
        }
        return std::nullopt;
    }
    std::vector<unsigned long> values;
    if (format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        values.assign(items, items + count);
    }
    XFree(data);
    return values;
}

bool has(const std::optional<std::vector<unsigned long>>& values, unsigned long v) {
    if (!values) {
        return false;
    }
    for (const unsigned long x : *values) {
        if (x == v) {
            return true;
        }
    }
    return false;
}

// The window with the manager's frame: geometry of its ancestor that is a child of the root.
std::optional<std::string> frameBounds(Display* d, Window w) {
    Window current = w;
    for (int i = 0; i < 64; ++i) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d, current, &root, &parent, &children, &n) == 0) {
            return std::nullopt;
        }
        if (children != nullptr) {
            XFree(children);
        }
        if (parent == root || parent == None) {
            break;
        }
        current = parent;
    }
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    if (XGetGeometry(d, current, &root, &x, &y, &width, &height, &border, &depth) == 0) {
        return std::nullopt;
    }
    return std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width + 2 * border) +
           " " + std::to_string(height + 2 * border);
}

bool managed(Display* d, Window w, const Options& o) {
    const auto state = longs(d, w, "WM_STATE");
    // Some managers announce no extents for a window they do not decorate.
    if (!state || state->empty() || (!o.clientFrame && !longs(d, w, "_NET_FRAME_EXTENTS")) ||
        !longs(d, w, "_NET_WM_ALLOWED_ACTIONS")) {
        return false;
    }
    if (o.minimize && state->front() != IconicState) {
        return false;
    }
    if (o.fullscreen &&
        !has(longs(d, w, "_NET_WM_STATE"), XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False))) {
        return false;
    }
    return true;
}

// The EWMH check: the root names a window that names itself.
bool managerReady(Display* d, Window root) {
    const auto check = longs(d, root, "_NET_SUPPORTING_WM_CHECK");
    if (!check || check->size() != 1) {
        return false;
    }
    const auto self = longs(d, static_cast<Window>(check->front()), "_NET_SUPPORTING_WM_CHECK");
    return self && self->size() == 1 && self->front() == check->front() &&
           longs(d, root, "_NET_SUPPORTED");
}

// Handles what has arrived; with --keep-size, a window whose size was changed asks for its
// own size back, as an application that cannot be resized would.
void drainEvents(Display* d, const Options& o) {
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (o.keepSize && event.type == ConfigureNotify &&
            (event.xconfigure.width != o.width || event.xconfigure.height != o.height)) {
            XResizeWindow(d, event.xconfigure.window, static_cast<unsigned>(o.width),
                          static_cast<unsigned>(o.height));
            XFlush(d);
        }
    }
}

std::string runTool(const std::string& tool, const std::string& argument) {
    int out[2];
    if (pipe(out) != 0) {
        return "-1 ";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(tool.c_str(), tool.c_str(), argument.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string output;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " + output;
}

void say(const std::string& line) {
    const std::string text = line + "\n";
    if (write(1, text.data(), text.size()) < 0) {
        _exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: see the source\n");
        return 2;
    }
    const Options& o = *options;
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);

    // Wait for the window manager, so that the windows are managed from the start.
    for (int i = 0; i < 500 && !managerReady(d, root); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::vector<Window> windows;
    for (int i = 0; i < o.count; ++i) {
        const int x = o.at ? o.at->first : 0;
        const int y = o.at ? o.at->second : 0;
        const Window w = XCreateSimpleWindow(d, root, x, y, static_cast<unsigned>(o.width),
                                             static_cast<unsigned>(o.height), 0, 0,
                                             WhitePixel(d, DefaultScreen(d)));
        XStoreName(d, w, o.title.c_str());
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False),
                        XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(o.title.data()),
                        static_cast<int>(o.title.size()));
        XSizeHints hints{};
        if (o.at) {
            hints.flags |= USPosition | PPosition;
            hints.x = x;
            hints.y = y;
        }
        if (o.minimum) {
            hints.flags |= PMinSize;
            hints.min_width = o.minimum->first;
            hints.min_height = o.minimum->second;
        }
        if (o.fixed) {
            hints.flags |= PMinSize | PMaxSize;
            hints.min_width = hints.max_width = o.width;
            hints.min_height = hints.max_height = o.height;
        }
        XSetWMNormalHints(d, w, &hints);
        if (o.keepSize) {
            XSelectInput(d, w, StructureNotifyMask);
        }
        if (o.clientFrame) {
            XChangeProperty(d, w, XInternAtom(d, "_GTK_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                            PropModeReplace,
                            reinterpret_cast<const unsigned char*>(o.clientFrame->data()), 4);
            // Motif hints: the decorations field says none.
            const long motif[5] = {2, 0, 0, 0, 0};
            const Atom motifHints = XInternAtom(d, "_MOTIF_WM_HINTS", False);
            XChangeProperty(d, w, motifHints, motifHints, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(motif), 5);
        }
        // Initial states, which the window manager reads when it takes the window.
        std::vector<Atom> states;
        if (o.fullscreen) {
            states.push_back(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False));
        }
        if (o.above) {
            states.push_back(XInternAtom(d, "_NET_WM_STATE_ABOVE", False));
        }
        if (!states.empty()) {
            XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(states.data()),
                            static_cast<int>(states.size()));
        }
        XMapWindow(d, w);
        windows.push_back(w);
    }
    XSync(d, False);
    if (o.minimize) {
        // Wait until mapped and managed, then iconify.
        for (int i = 0; i < 500; ++i) {
            bool all = true;
            for (const Window w : windows) {
                all = all && longs(d, w, "WM_STATE") && longs(d, w, "_NET_FRAME_EXTENTS");
            }
            if (all) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (const Window w : windows) {
            XIconifyWindow(d, w, DefaultScreen(d));
        }
        XSync(d, False);
    }
    // Managed, and the frames have stopped moving.
    std::string previous;
    for (int i = 0; i < 500; ++i) {
        drainEvents(d, o);
        bool all = true;
        std::string now;
        for (const Window w : windows) {
            all = all && managed(d, w, o);
            now += frameBounds(d, w).value_or("none") + ";";
        }
        if (all && now == previous) {
            break;
        }
        if (i == 50 && !all) {
            // A manager still starting up can miss a map request: make it again.
            for (const Window w : windows) {
                if (!longs(d, w, "WM_STATE")) {
                    XUnmapWindow(d, w);
                    XMapWindow(d, w);
                }
            }
            XSync(d, False);
        }
        previous = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::string line = "WINDOWS";
    for (const Window w : windows) {
        line += " " + std::to_string(w);
    }
    say(line);

    std::string input;
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
        drainEvents(d, o);
        if (poll(fds, 2, 100) < 0) {
            break;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        input.append(buffer, static_cast<std::size_t>(n));
        std::size_t end = 0;
        while ((end = input.find('\n')) != std::string::npos) {
            const std::string command = input.substr(0, end);
            input.erase(0, end + 1);
            if (command.rfind("bounds ", 0) == 0) {
                const Window w = std::stoul(command.substr(7));
                XSync(d, False);
                say("BOUNDS " + frameBounds(d, w).value_or("none"));
            } else if (command.rfind("run ", 0) == 0) {
                say("RESULT " + runTool(o.tool, command.substr(4)));
            }
        }
    }
    return 0;
}
