/*
 * Gives a window embedded from another client a background colour and an optional hole, working on
 * the message thread through a display connection of its own. That connection is opened on the
 * first call to update and kept until destruction. Each update checks that the client window's
 * parent, the host, sits directly inside the peer window. It then colours the host's background
 * and shapes its bounding region so that only the hole is cut out. X errors raised during an
 * update are swallowed by ErrorsIgnored rather than ending the process.
 */
#include "webview/EmbeddingWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <vector>

namespace calbrix_webview
{
    namespace
    {
        Display* asDisplay (void* display) { return static_cast<Display*> (display); }

        // The parent of `window`, or 0.
        Window parentOf (Display* dpy, Window window)
        {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            if (XQueryTree (dpy, window, &root, &parent, &children, &count) == 0)
                return 0;
            // Xlib allocates the list of children even though only the parent is wanted, so it
            // must be freed here.
            if (children != nullptr)
                XFree (children);
            return parent;
        }

        // A window may be destroyed by its owner at any moment (the child process dying): errors
        // about such a window are expected, and Xlib's default handler would end the process.
        int ignoreErrors (Display*, XErrorEvent*) { return 0; }

        struct ErrorsIgnored
        {
            // The sync before the handler is swapped lets errors from earlier requests reach the
            // previous handler. The sync in the destructor makes errors from this scope's requests
            // arrive while they are still ignored.
            explicit ErrorsIgnored (Display* d) : dpy (d) { XSync (dpy, False); previous = XSetErrorHandler (ignoreErrors); }
            ~ErrorsIgnored() { XSync (dpy, False); XSetErrorHandler (previous); }
            Display* dpy;
            XErrorHandler previous;
        };

        // The window everywhere but `hole`; rectangles reach far beyond any window size, so the
        // shape stays right whatever size the window is given later.
        std::vector<XRectangle> everywhereBut (juce::Rectangle<int> hole)
        {
            // For a hole at (10, 20) of size 100 x 50, right is 110 and bottom is 70. The four
            // rectangles are then (0, 0, 32767, 20), (0, 70, 32767, 32767), (0, 20, 10, 50) and
            // (110, 20, 32767, 50).
            constexpr int far = 32767;
            const auto x = (short) hole.getX(), y = (short) hole.getY();
            const auto right = (short) hole.getRight(), bottom = (short) hole.getBottom();
            const auto height = (unsigned short) hole.getHeight();

            std::vector<XRectangle> rectangles;
            rectangles.push_back ({ 0, 0, (unsigned short) far, (unsigned short) juce::jmax (0, (int) y) }); // above
            rectangles.push_back ({ 0, bottom, (unsigned short) far, (unsigned short) far });               // below
            rectangles.push_back ({ 0, y, (unsigned short) juce::jmax (0, (int) x), height });             // left
            rectangles.push_back ({ right, y, (unsigned short) far, height });                              // right
            return rectangles;
        }
    } // namespace

    EmbeddingWindow::EmbeddingWindow() = default;

    EmbeddingWindow::~EmbeddingWindow()
    {
        if (display != nullptr)
            XCloseDisplay (asDisplay (display));
    }

    bool EmbeddingWindow::update (unsigned long clientWindow, unsigned long peerWindow, juce::uint32 argb, juce::Rectangle<int> hole)
    {
        JUCE_ASSERT_MESSAGE_THREAD
        if (display == nullptr)
            display = XOpenDisplay (nullptr);

        auto* dpy = asDisplay (display);
        if (dpy == nullptr || clientWindow == 0 || peerWindow == 0)
            return false;

        const ErrorsIgnored errorsIgnored (dpy);

        const auto host = parentOf (dpy, clientWindow);
        // The hierarchy is checked first so that the colour and shape are only applied to a host
        // inside the expected peer.
        if (host == 0 || parentOf (dpy, host) != peerWindow)
            return false;

        XWindowAttributes attributes;
        if (XGetWindowAttributes (dpy, host, &attributes) == 0)
            return false;

        XColor colour {};
        // Each 8-bit channel is widened to X's 16 bits: 0xff * 257 gives 65535, and 0x80 gives
        // 32896. The alpha byte is not used.
        colour.red = (unsigned short) (((argb >> 16) & 0xff) * 257);
        colour.green = (unsigned short) (((argb >> 8) & 0xff) * 257);
        colour.blue = (unsigned short) ((argb & 0xff) * 257);
        colour.flags = DoRed | DoGreen | DoBlue;
        // If the colour cannot be allocated in the host's colormap, the background is left as it
        // was.
        if (XAllocColor (dpy, attributes.colormap, &colour) != 0)
            XSetWindowBackground (dpy, host, colour.pixel);

        int eventBase = 0, errorBase = 0;
        if (XShapeQueryExtension (dpy, &eventBase, &errorBase))
        {
            if (hole.isEmpty())
            {
                // An empty hole clears the bounding shape, so the whole host is shown again.
                XShapeCombineMask (dpy, host, ShapeBounding, 0, 0, None, ShapeSet);
            }
            else
            {
                auto rectangles = everywhereBut (hole);
                XShapeCombineRectangles (dpy, host, ShapeBounding, 0, 0, rectangles.data(), (int) rectangles.size(), ShapeSet, Unsorted);
            }
        }

        // Flush only sends the requests; the guard's destructor then waits for them, so their
        // errors are still ignored.
        XFlush (dpy);
        return true;
    }
} // namespace calbrix_webview
