#include "x11_window_system.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/windows/visible_bounds.h"
#include "platform/windows/x11_move_resize.h"
#include "platform/windows/x11_window_geometry.h"
#include "platform/windows/x11_window_properties.h"
#include "platform/x11/connection.h"
#include "platform/x11/server_deadline.h"

namespace platform::windows {
namespace {

using x11::ServerDeadline;

constexpr long kIconicState = 3;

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
        const auto check =
            cardinals(display_.get(), root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
        if (!check || check->size() != 1) {
            return false;
        }
        const Window manager = static_cast<Window>(check->front());
        const auto self =
            cardinals(display_.get(), manager, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
        if (!self || self->size() != 1 || static_cast<Window>(self->front()) != manager) {
            return false;
        }
        const auto supported = cardinals(display_.get(), root, atom("_NET_SUPPORTED"), XA_ATOM);
        return supported && containsItem(*supported, atom("_NET_MOVERESIZE_WINDOW")) &&
               containsItem(*supported, atom("_NET_CLIENT_LIST"));
    }

    std::optional<WindowListRecord> windowListRecord(std::uint32_t number) override {
        ServerDeadline::Wait wait;
        Display* d = beginCall(wait);
        if (d == nullptr || number == 0) {
            return std::nullopt;
        }
        const auto clients = clientList(display_.get());
        if (!clients || !containsItem(*clients, number)) {
            return std::nullopt;
        }
        const Window window = number;
        WindowListRecord record;
        record.number = number;
        record.ownerPid = serverPid(display_.get(), window);
        record.name = windowTitle(display_.get(), window);
        record.layer = windowLayer(display_.get(), window);
        const auto placement = treePlacement(display_.get(), window);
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
        const auto clients = clientList(display_.get());
        if (!clients) {
            return std::nullopt;
        }
        std::vector<WindowElement> result;
        for (const unsigned long client : *clients) {
            if (serverPid(display_.get(), static_cast<Window>(client)) == pid) {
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
        return windowTitle(display_.get(), static_cast<Window>(window.id));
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
        const auto state = cardinals(display_.get(), w, wmState, wmState);
        if (state && !state->empty() && static_cast<long>(state->front()) == kIconicState) {
            return true;
        }
        const auto netState = cardinals(display_.get(), w, atom("_NET_WM_STATE"), XA_ATOM);
        if (!state && !netState) {
            return std::nullopt;
        }
        return netState && containsItem(*netState, atom("_NET_WM_STATE_HIDDEN"));
    }

    std::optional<bool> isFullScreen(WindowElement window) override {
        ServerDeadline::Wait wait;
        if (beginCall(wait) == nullptr) {
            return std::nullopt;
        }
        const auto netState = cardinals(display_.get(), static_cast<Window>(window.id),
                                        atom("_NET_WM_STATE"), XA_ATOM);
        if (!netState) {
            return std::nullopt;
        }
        return containsItem(*netState, atom("_NET_WM_STATE_FULLSCREEN"));
    }

    std::optional<bool> isSizeSettable(WindowElement window) override {
        ServerDeadline::Wait wait;
        Display* d = beginCall(wait);
        const Window w = static_cast<Window>(window.id);
        if (d == nullptr || !geometry(display_.get(), w)) {
            return std::nullopt;
        }
        if (!allows(display_.get(), w, atom("_NET_WM_ACTION_RESIZE"))) {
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
        if (beginCall(wait) == nullptr || !geometry(display_.get(), w)) {
            return std::nullopt;
        }
        return allows(display_.get(), w, atom("_NET_WM_ACTION_MOVE"));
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
        const auto placement = translatedPlacement(display_.get(), static_cast<Window>(window.id));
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
        const auto placement = translatedPlacement(display_.get(), w);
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
        const auto chain = ancestors(display_.get(), w);
        const Window frame = chain && !chain->empty() ? chain->back() : w;
        return sendMoveResize(display_.get(), w, frame, *request, changes);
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

    Atom atom(const char* name) { return atomNamed(display_.get(), name); }

    // The accessibility route's visible rectangle, in one call to the server.
    std::optional<Rect> translatedVisibleBounds(WindowElement window) {
        ServerDeadline::Wait wait;
        if (beginCall(wait) == nullptr) {
            return std::nullopt;
        }
        const auto placement = translatedPlacement(display_.get(), static_cast<Window>(window.id));
        if (!placement) {
            return std::nullopt;
        }
        return visibleBounds(*placement);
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
