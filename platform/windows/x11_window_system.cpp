#include "x11_window_system.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/unicode/utf16.h"
#include "platform/x11/connection.h"
#include "platform/x11/server_deadline.h"
#include "visible_bounds.h"

namespace platform::windows {
namespace {

using x11::ServerDeadline;

struct XFreer {
    void operator()(void* data) const {
        if (data != nullptr) {
            XFree(data);
        }
    }
};

// Xlib reports protocol errors through one process-wide callback, so the count of
// errors seen has to live outside any object. Only the thread that owns the display
// touches it (the tool is single-threaded).
std::atomic<unsigned long> protocolErrors{0};

int countProtocolError(Display*, XErrorEvent*) {
    protocolErrors.fetch_add(1);
    return 0;
}

// Source indication 2: the request comes from a tool acting for the user, which
// window managers honour more readily than requests from the application itself.
constexpr long kSourceTool = 2L << 12;
constexpr long kMoveResizeX = 1L << 8;
constexpr long kMoveResizeY = 1L << 9;
constexpr long kMoveResizeWidth = 1L << 10;
constexpr long kMoveResizeHeight = 1L << 11;
constexpr long kIconicState = 3;

// How long a move-and-resize request waits for the window manager to act on it (to move
// or size the window, or to tell the client that it stays where it is). A busy manager,
// a compositing one most of all, can take longer than the tool's fixed wait after it.
constexpr std::chrono::milliseconds kManagerResponseLimit{1500};

// The layer of a window kept above the others, of docks, and of the desktop, as
// non-zero values; ordinary application windows are on layer 0.
constexpr std::int64_t kLayerAbove = 3;
constexpr std::int64_t kLayerBelow = -1;
constexpr std::int64_t kLayerDock = 20;
constexpr std::int64_t kLayerDesktop = -2147483623;

// Latin-1 (the ICCCM STRING encoding) to UTF-8.
std::string latin1ToUtf8(const unsigned char* bytes, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Titles reach JSON: any malformed UTF-8 a client stored becomes U+FFFD.
std::string wellFormedUtf8(std::string text) {
    return unicode::toUtf8(unicode::toUtf16(text));
}

class X11WindowSystem final : public WindowSystem {
  public:
    explicit X11WindowSystem(std::function<void()> onServerLost)
        : onServerLost_(std::move(onServerLost)) {}
    ~X11WindowSystem() override {
        if (display_) {
            {
                const ServerDeadline::Wait wait = deadline_->start();
                display_.reset();
            }
            XSetErrorHandler(previousHandler_);
        }
    }
    X11WindowSystem(const X11WindowSystem&) = delete;
    X11WindowSystem& operator=(const X11WindowSystem&) = delete;

    bool isProcessTrusted() override {
        ServerDeadline::Wait wait;
        Display* d = beginCall(wait);
        if (d == nullptr) {
            return false;
        }
        // An untrusted connection (SECURITY extension) is not offered X-Resource, and
        // without it the server cannot say who owns a window. Asking by name first keeps
        // Xlib from printing that the extension is missing.
        int opcode = 0;
        int eventBase = 0;
        int errorBase = 0;
        if (!XQueryExtension(d, "X-Resource", &opcode, &eventBase, &errorBase) ||
            !XResQueryExtension(d, &eventBase, &errorBase)) {
            return false;
        }
        const Window root = DefaultRootWindow(d);
        const auto check = cardinals(root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
        if (!check || check->size() != 1) {
            return false;
        }
        const Window manager = static_cast<Window>(check->front());
        const auto self = cardinals(manager, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
        if (!self || self->size() != 1 || static_cast<Window>(self->front()) != manager) {
            return false;
        }
        const auto supported = cardinals(root, atom("_NET_SUPPORTED"), XA_ATOM);
        return supported && contains(*supported, atom("_NET_MOVERESIZE_WINDOW")) &&
               contains(*supported, atom("_NET_CLIENT_LIST"));
    }

    std::optional<WindowListRecord> windowListRecord(std::uint32_t number) override {
        ServerDeadline::Wait wait;
        Display* d = beginCall(wait);
        if (d == nullptr || number == 0) {
            return std::nullopt;
        }
        const auto clients = clientList();
        if (!clients || !contains(*clients, number)) {
            return std::nullopt;
        }
        const Window window = number;
        WindowListRecord record;
        record.number = number;
        record.ownerPid = serverPid(window);
        record.name = windowTitle(window);
        record.layer = layer(window);
        const auto placement = treePlacement(window);
        if (placement) {
            record.bounds = visibleBounds(*placement);
        }
        return record;
    }

    std::optional<std::vector<WindowElement>> applicationWindows(std::int32_t pid) override {
        ServerDeadline::Wait wait;
        if (beginCall(wait) == nullptr) {
            return std::nullopt;
        }
        const auto clients = clientList();
        if (!clients) {
            return std::nullopt;
        }
        std::vector<WindowElement> result;
        for (const unsigned long client : *clients) {
            if (serverPid(static_cast<Window>(client)) == pid) {
                result.push_back({client});
            }
        }
        return result;
    }

    std::optional<std::string> title(WindowElement window) override {
        ServerDeadline::Wait wait;
        if (beginCall(wait) == nullptr) {
            return std::nullopt;
        }
        return windowTitle(static_cast<Window>(window.id));
    }

    std::optional<Point> position(WindowElement window) override {
        const auto visible = translatedVisibleBounds(window);
        if (!visible) {
            return std::nullopt;
        }
        return Point{visible->x, visible->y};
    }

    std::optional<Size> size(WindowElement window) override {
        const auto visible = translatedVisibleBounds(window);
        if (!visible) {
            return std::nullopt;
        }
        return Size{visible->width, visible->height};
    }

    std::optional<bool> isMinimized(WindowElement window) override {
        ServerDeadline::Wait wait;
        if (beginCall(wait) == nullptr) {
            return std::nullopt;
        }
        const Window w = static_cast<Window>(window.id);
        const Atom wmState = atom("WM_STATE");
        const auto state = cardinals(w, wmState, wmState);
        if (state && !state->empty() && static_cast<long>(state->front()) == kIconicState) {
            return true;
        }
        const auto netState = cardinals(w, atom("_NET_WM_STATE"), XA_ATOM);
        if (!state && !netState) {
            return std::nullopt;
        }
        return netState && contains(*netState, atom("_NET_WM_STATE_HIDDEN"));
    }

    std::optional<bool> isFullScreen(WindowElement window) override {
        ServerDeadline::Wait wait;
        if (beginCall(wait) == nullptr) {
            return std::nullopt;
        }
        const auto netState =
            cardinals(static_cast<Window>(window.id), atom("_NET_WM_STATE"), XA_ATOM);
        if (!netState) {
            return std::nullopt;
        }
        return contains(*netState, atom("_NET_WM_STATE_FULLSCREEN"));
    }

    std::optional<bool> isSizeSettable(WindowElement window) override {
        ServerDeadline::Wait wait;
        Display* d = beginCall(wait);
        const Window w = static_cast<Window>(window.id);
        if (d == nullptr || !geometry(w)) {
            return std::nullopt;
        }
        if (!allows(w, atom("_NET_WM_ACTION_RESIZE"))) {
            return false;
        }
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(d, w, &hints, &supplied) != 0 && (hints.flags & PMinSize) != 0 &&
            (hints.flags & PMaxSize) != 0 && hints.min_width == hints.max_width &&
            hints.min_height == hints.max_height) {
            return false;
        }
        return true;
    }

    std::optional<bool> isPositionSettable(WindowElement window) override {
        ServerDeadline::Wait wait;
        const Window w = static_cast<Window>(window.id);
        if (beginCall(wait) == nullptr || !geometry(w)) {
            return std::nullopt;
        }
        return allows(w, atom("_NET_WM_ACTION_MOVE"));
    }

    // The size is held until the position that follows, and both go in one request:
    // managers that get them as two requests may fill in the missing half wrongly (one
    // grows the window by its title bar when given a position alone).
    bool setSize(WindowElement window, Size size) override {
        ServerDeadline::Wait wait;
        pendingSize_.reset();
        if (beginCall(wait) == nullptr) {
            return false;
        }
        const auto placement = translatedPlacement(static_cast<Window>(window.id));
        // A size that leaves the client no pixel cannot be asked for.
        if (!placement || !moveResizeFor(*placement, Rect{0, 0, size.width, size.height})) {
            return false;
        }
        pendingSize_ = PendingSize{window, size};
        return true;
    }

    bool setPosition(WindowElement window, Point position) override {
        ServerDeadline::Wait wait;
        std::optional<PendingSize> pending;
        pending.swap(pendingSize_);
        if (beginCall(wait) == nullptr) {
            return false;
        }
        const Window w = static_cast<Window>(window.id);
        const auto placement = translatedPlacement(w);
        if (!placement) {
            return false;
        }
        const Rect visible = visibleBounds(*placement);
        const Size size = pending && pending->window == window
                              ? pending->size
                              : Size{visible.width, visible.height};
        const auto request =
            moveResizeFor(*placement, Rect{position.x, position.y, size.width, size.height});
        if (!request) {
            return false;
        }
        // A request for the rectangle the window already has may change nothing at all,
        // and then there is nothing to wait for.
        const auto current = moveResizeFor(*placement, visible);
        const bool changes = !current || current->x != request->x || current->y != request->y ||
                             current->width != request->width || current->height != request->height;
        const auto chain = ancestors(w);
        const Window frame = chain && !chain->empty() ? chain->back() : w;
        return sendMoveResize(w, frame, *request, changes);
    }

  private:
    struct PendingSize {
        WindowElement window;
        Size size;
    };

    // Connects on the first call: a display that cannot be reached in time counts as none.
    Display* display() {
        if (!opened_) {
            opened_ = true;
            display_ = x11::openDisplay();
            if (display_) {
                previousHandler_ = XSetErrorHandler(countProtocolError);
                x11::callWhenLost(display_.get(), &onServerLost_);
                deadline_ = std::make_unique<ServerDeadline>(ConnectionNumber(display_.get()),
                                                             x11::kServerDeadline);
            }
        }
        return display_.get();
    }

    // The display for a call that waits for the server, with the deadline on its waits
    // until `wait` goes; nullptr without a display.
    Display* beginCall(ServerDeadline::Wait& wait) {
        Display* d = display();
        if (d != nullptr) {
            wait = deadline_->start();
        }
        return d;
    }

    Atom atom(const char* name) { return XInternAtom(display_.get(), name, False); }

    template <typename T>
    static bool contains(const std::vector<unsigned long>& items, T value) {
        return std::find(items.begin(), items.end(), static_cast<unsigned long>(value)) !=
               items.end();
    }

    // A property of 32-bit items (CARDINAL, WINDOW, ATOM, ...) of the given type;
    // nullopt when it is missing, of another type or format, or the window is gone.
    std::optional<std::vector<unsigned long>> cardinals(Window window, Atom property, Atom type) {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* raw = nullptr;
        const int status = XGetWindowProperty(display_.get(), window, property, 0, 1L << 16, False,
                                              type, &actualType, &format, &count, &after, &raw);
        std::unique_ptr<unsigned char, XFreer> data(raw);
        if (status != Success || actualType != type || format != 32 || data == nullptr) {
            return std::nullopt;
        }
        // Xlib hands 32-bit items over as longs.
        const auto* items = reinterpret_cast<const unsigned long*>(data.get());
        return std::vector<unsigned long>(items, items + count);
    }

    // _NET_WM_NAME (UTF-8), else WM_NAME in its own encoding.
    std::optional<std::string> windowTitle(Window window) {
        Display* d = display_.get();
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* raw = nullptr;
        const Atom utf8 = atom("UTF8_STRING");
        if (XGetWindowProperty(d, window, atom("_NET_WM_NAME"), 0, 1L << 16, False, utf8,
                               &actualType, &format, &count, &after, &raw) == Success) {
            std::unique_ptr<unsigned char, XFreer> data(raw);
            if (actualType == utf8 && format == 8 && data != nullptr) {
                return wellFormedUtf8(
                    std::string(reinterpret_cast<const char*>(data.get()), count));
            }
        }
        XTextProperty text{};
        if (XGetWMName(d, window, &text) == 0) {
            return std::nullopt;
        }
        std::unique_ptr<unsigned char, XFreer> value(text.value);
        if (text.format != 8 || value == nullptr) {
            return std::nullopt;
        }
        if (text.encoding == XA_STRING) {
            return latin1ToUtf8(value.get(), text.nitems);
        }
        if (text.encoding == utf8) {
            return wellFormedUtf8(
                std::string(reinterpret_cast<const char*>(value.get()), text.nitems));
        }
        char** list = nullptr;
        int listCount = 0;
        if (Xutf8TextPropertyToTextList(d, &text, &list, &listCount) < Success || list == nullptr) {
            return std::nullopt;
        }
        std::string result;
        for (int i = 0; i < listCount; ++i) {
            result += list[i];
        }
        XFreeStringList(list);
        return wellFormedUtf8(std::move(result));
    }

    // The managed clients, in the window manager's order.
    std::optional<std::vector<unsigned long>> clientList() {
        return cardinals(DefaultRootWindow(display_.get()), atom("_NET_CLIENT_LIST"), XA_WINDOW);
    }

    // The process that owns the window, as the server knows it from the client's
    // connection (not the _NET_WM_PID the client claims).
    std::optional<std::int32_t> serverPid(Window window) {
        XResClientIdSpec query{window, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* values = nullptr;
        if (XResQueryClientIds(display_.get(), 1, &query, &count, &values) != Success) {
            return std::nullopt;
        }
        std::optional<std::int32_t> pid;
        for (long i = 0; i < count; ++i) {
            if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
                const pid_t value = XResGetClientPid(&values[i]);
                if (value > 0) {
                    pid = static_cast<std::int32_t>(value);
                }
            }
        }
        XResClientIdsDestroy(count, values);
        return pid;
    }

    std::int64_t layer(Window window) {
        const auto types = cardinals(window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
        if (types && contains(*types, atom("_NET_WM_WINDOW_TYPE_DESKTOP"))) {
            return kLayerDesktop;
        }
        if (types && contains(*types, atom("_NET_WM_WINDOW_TYPE_DOCK"))) {
            return kLayerDock;
        }
        const auto state = cardinals(window, atom("_NET_WM_STATE"), XA_ATOM);
        if (state && contains(*state, atom("_NET_WM_STATE_ABOVE"))) {
            return kLayerAbove;
        }
        if (state && contains(*state, atom("_NET_WM_STATE_BELOW"))) {
            return kLayerBelow;
        }
        return 0;
    }

    // The window's ancestors, from its parent up to the child of the root (the manager's
    // frame); empty when the window is a child of the root itself. nullopt when the tree
    // cannot be read.
    std::optional<std::vector<Window>> ancestors(Window window) {
        Display* d = display_.get();
        const Window root = DefaultRootWindow(d);
        std::vector<Window> chain;
        Window current = window;
        for (int depth = 0; depth < 64; ++depth) {
            Window rootReturn = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned int childCount = 0;
            if (XQueryTree(d, current, &rootReturn, &parent, &children, &childCount) == 0) {
                return std::nullopt;
            }
            std::unique_ptr<Window, XFreer> freeChildren(children);
            if (parent == root || parent == None) {
                return chain;
            }
            chain.push_back(parent);
            current = parent;
        }
        return chain;
    }

    // The window-list route's view: each window's place in its parent, added up from the
    // client to the root.
    std::optional<WindowPlacement> treePlacement(Window window) {
        const auto chain = ancestors(window);
        const auto client = chain ? geometry(window) : std::nullopt;
        if (!client) {
            return std::nullopt;
        }
        // Origins of the windows' insides, in root coordinates, from the root down.
        double insideX = 0;
        double insideY = 0;
        Rect frame;
        for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
            const auto g = geometry(*it);
            if (!g) {
                return std::nullopt;
            }
            if (it == chain->rbegin()) {
                frame = Rect{static_cast<double>(g->x), static_cast<double>(g->y),
                             static_cast<double>(g->width + 2 * g->border),
                             static_cast<double>(g->height + 2 * g->border)};
            }
            insideX += g->x + static_cast<double>(g->border);
            insideY += g->y + static_cast<double>(g->border);
        }
        WindowPlacement placement;
        placement.client = Rect{insideX + client->x, insideY + client->y,
                                static_cast<double>(client->width + 2 * client->border),
                                static_cast<double>(client->height + 2 * client->border)};
        placement.border = client->border;
        placement.frame = chain->empty() ? placement.client : frame;
        addExtents(window, placement);
        return placement;
    }

    // The accessibility route's view: the client's and the frame's origins as the server
    // translates them to root coordinates.
    std::optional<WindowPlacement> translatedPlacement(Window window) {
        const auto chain = ancestors(window);
        if (!chain) {
            return std::nullopt;
        }
        const auto client = outerRect(window);
        const auto frame = chain->empty() ? client : outerRect(chain->back());
        if (!client || !frame) {
            return std::nullopt;
        }
        WindowPlacement placement;
        placement.client = client->first;
        placement.border = client->second;
        placement.frame = frame->first;
        addExtents(window, placement);
        return placement;
    }

    // The accessibility route's visible rectangle, in one call to the server.
    std::optional<Rect> translatedVisibleBounds(WindowElement window) {
        ServerDeadline::Wait wait;
        if (beginCall(wait) == nullptr) {
            return std::nullopt;
        }
        const auto placement = translatedPlacement(static_cast<Window>(window.id));
        if (!placement) {
            return std::nullopt;
        }
        return visibleBounds(*placement);
    }

    // A window's rectangle with its X border, in root coordinates, and that border's width.
    std::optional<std::pair<Rect, double>> outerRect(Window window) {
        Display* d = display_.get();
        const auto g = geometry(window);
        int x = 0;
        int y = 0;
        Window child = 0;
        if (!g || !XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
            return std::nullopt;
        }
        const double border = g->border;
        return std::pair{
            Rect{x - border, y - border, g->width + 2 * border, g->height + 2 * border}, border};
    }

    void addExtents(Window window, WindowPlacement& placement) {
        placement.managerExtents = extents(window, "_NET_FRAME_EXTENTS");
        placement.clientExtents = extents(window, "_GTK_FRAME_EXTENTS");
    }

    // The window's place in its parent, its size and its border, as the server keeps them.
    struct Geometry {
        int x = 0;
        int y = 0;
        unsigned int width = 0;
        unsigned int height = 0;
        unsigned int border = 0;
    };
    std::optional<Geometry> geometry(Window window) {
        Geometry g;
        Window rootReturn = 0;
        unsigned int depth = 0;
        if (XGetGeometry(display_.get(), window, &rootReturn, &g.x, &g.y, &g.width, &g.height,
                         &g.border, &depth) == 0) {
            return std::nullopt;
        }
        return g;
    }

    // Four CARDINALs left, right, top, bottom; nullopt when the property is missing or
    // malformed.
    std::optional<Extents> extents(Window window, const char* property) {
        const auto values = cardinals(window, atom(property), XA_CARDINAL);
        if (!values || values->size() != 4) {
            return std::nullopt;
        }
        return Extents{static_cast<double>((*values)[0]), static_cast<double>((*values)[1]),
                       static_cast<double>((*values)[2]), static_cast<double>((*values)[3])};
    }

    bool allows(Window window, Atom action) {
        const auto actions = cardinals(window, atom("_NET_WM_ALLOWED_ACTIONS"), XA_ATOM);
        return actions && contains(*actions, action);
    }

    // One _NET_MOVERESIZE_WINDOW request carrying position and size together; true when
    // the server took it without error. With `awaitManager`, returns once the manager has
    // acted on it (a ConfigureNotify of the client or of its frame: real when the window
    // moved or changed size, synthetic when the manager tells the client where it stays),
    // or after kManagerResponseLimit.
    bool sendMoveResize(Window window, Window frame, const MoveResize& request, bool awaitManager) {
        Display* d = display_.get();
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.serial = 0;
        event.xclient.send_event = True;
        event.xclient.display = d;
        event.xclient.window = window;
        event.xclient.message_type = atom("_NET_MOVERESIZE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = NorthWestGravity | kMoveResizeX | kMoveResizeY |
                                  kMoveResizeWidth | kMoveResizeHeight | kSourceTool;
        event.xclient.data.l[1] = request.x;
        event.xclient.data.l[2] = request.y;
        event.xclient.data.l[3] = request.width;
        event.xclient.data.l[4] = request.height;
        // Listening before the request goes, so that no answer is missed.
        if (awaitManager) {
            XSelectInput(d, window, StructureNotifyMask);
            XSelectInput(d, frame, StructureNotifyMask);
        }
        XSync(d, False);
        const unsigned long errorsBefore = protocolErrors.load();
        const Status sent = XSendEvent(d, DefaultRootWindow(d), False,
                                       SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(d, False);
        const bool delivered = sent != 0 && protocolErrors.load() == errorsBefore;
        if (awaitManager) {
            if (delivered) {
                awaitConfigureNotify(window, frame);
            }
            XSelectInput(d, window, NoEventMask);
            XSelectInput(d, frame, NoEventMask);
            XSync(d, False);
            discardEvents();
        }
        return delivered;
    }

    // Waits for a ConfigureNotify of either window, up to kManagerResponseLimit.
    void awaitConfigureNotify(Window window, Window frame) {
        Display* d = display_.get();
        const auto until = std::chrono::steady_clock::now() + kManagerResponseLimit;
        for (;;) {
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == ConfigureNotify &&
                    (event.xconfigure.window == window || event.xconfigure.window == frame)) {
                    return;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            pollfd connection{ConnectionNumber(d), POLLIN, 0};
            if (poll(&connection, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                return;
            }
        }
    }

    void discardEvents() {
        Display* d = display_.get();
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
        }
    }

    const std::function<void()> onServerLost_;
    bool opened_ = false;
    std::unique_ptr<ServerDeadline> deadline_;  // watches display_'s connection
    x11::DisplayPtr display_;
    XErrorHandler previousHandler_ = nullptr;
    std::optional<PendingSize> pendingSize_;  // set by setSize, sent by setPosition
};

}  // namespace

std::unique_ptr<WindowSystem> openX11WindowSystem(std::function<void()> onServerLost) {
    return std::make_unique<X11WindowSystem>(std::move(onServerLost));
}

}  // namespace platform::windows
