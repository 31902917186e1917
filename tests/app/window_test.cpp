// The main window's form, its action enabling, the display step and the SDK's lifetime.

#include "tests/app/app_test_support.h"
#include "tests/app/oculet_test_access.h"
#include "tests/support/temp_dir.h"

#include <sarn/emulator_control.h>

#include <QAbstractScrollArea>
#include <QFile>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QMetaMethod>
#include <QStatusBar>
#include <QToolBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds the main window against an emulated camera SDK and compares what Qt and the emulator then
// report with fixed expectations. The fixture resets the emulator and starts recording before a
// test body constructs its window, so the log covers the window's whole life. Tests of the form
// and actions reach the private widgets through OculetTestAccess. The display tests bypass the
// acquisition loop: they put the pixmap item in the scene themselves, pass RGB buffers to
// showFrame, and then measure the pixmap, its place in the viewport or a grab of the view.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The emulator is driven through static calls, so its state would carry over from test to
        // test. Recording has to be on before the window exists, or the log would miss the
        // SarnInitialize that the lifetime test expects first.
        Sarn::Emulator::reset();
        Sarn::Emulator::recordCalls(true);
    }
    void TearDown() override { Sarn::Emulator::reset(); }
    ScopedWorkDir dir;
};

// Leaves out the two calls that come from the window's own lifetime, so an empty result means that
// no camera was touched: a log of SarnInitialize and SarnTerminate gives an empty list.
std::vector<std::string> cameraCalls()
{
    std::vector<std::string> calls;
    for (const std::string& call : Sarn::Emulator::calls())
        if (call != "SarnInitialize" && call != "SarnTerminate")
            calls.push_back(call);
    return calls;
}

TEST_F(WindowTest, FormHasTheNamedObjectsInCreationOrder)
{
    Oculet window;
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    EXPECT_STREQ(window.metaObject()->className(), "Oculet");
    EXPECT_EQ(window.objectName(), "Oculet");

    const std::vector<std::pair<QObject*, const char*>> members = {
        {ui.action_Start, "action_Start"},   {ui.action_Stop, "action_Stop"},
        {ui.centralWidget, "centralWidget"}, {ui.horizontalLayout, "horizontalLayout"},
        {ui.graphicsView, "graphicsView"},   {ui.mainToolBar, "mainToolBar"},
        {ui.statusBar, "statusBar"}};
    for (const auto& [object, name] : members) {
        // Stops at a null pointer, since the next line dereferences it.
        ASSERT_NE(object, nullptr) << name;
        EXPECT_EQ(object->objectName(), name);
    }
    // Children of the window appear in the order they were created.
    const QObjectList children = window.children();
    // Positions among the window's direct children only; graphicsView is a child of centralWidget,
    // so it is checked by its parent instead.
    auto indexOf = [&](QObject* o) { return children.indexOf(o); };
    EXPECT_LT(indexOf(ui.action_Start), indexOf(ui.action_Stop));
    EXPECT_LT(indexOf(ui.action_Stop), indexOf(ui.centralWidget));
    EXPECT_LT(indexOf(ui.centralWidget), indexOf(ui.mainToolBar));
    EXPECT_LT(indexOf(ui.mainToolBar), indexOf(ui.statusBar));
    EXPECT_EQ(ui.graphicsView->parent(), ui.centralWidget);
    EXPECT_EQ(window.centralWidget(), ui.centralWidget);
    EXPECT_EQ(window.statusBar(), ui.statusBar);
    EXPECT_EQ(window.toolBarArea(ui.mainToolBar), Qt::TopToolBarArea);
    // The window is not shown here, so this is the size set during construction.
    EXPECT_EQ(window.size(), QSize(636, 546));
}

TEST_F(WindowTest, TextsAndProperties)
{
    Oculet window;
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    EXPECT_EQ(window.windowTitle(), "Simple Oculet Example for Tavrin MIPI Cameras");
    struct ActionCase {
        QAction* action;
        const char* text;
        const char* toolTip;
    };
    for (const ActionCase& c : {ActionCase{ui.action_Start, "&Start", "Start Oculet"},
                                ActionCase{ui.action_Stop, "&Stop", "Stop Oculet"}}) {
        EXPECT_EQ(c.action->text(), c.text);
        // QAction derives an unset icon text from the text without its mnemonic, "Start" from
        // "&Start". Expecting the ampersand therefore requires the icon text to be set explicitly.
        EXPECT_EQ(c.action->iconText(), c.text);
        EXPECT_EQ(c.action->toolTip(), c.toolTip);
        EXPECT_TRUE(c.action->icon().isNull());
        EXPECT_TRUE(c.action->shortcut().isEmpty());
        EXPECT_TRUE(c.action->statusTip().isEmpty());
    }
    // Compares the whole list, so a separator, which is an action too, would also fail here.
    EXPECT_EQ(ui.mainToolBar->actions(), (QList<QAction*>{ui.action_Start, ui.action_Stop}));

    EXPECT_EQ(ui.horizontalLayout->spacing(), 6);
    EXPECT_EQ(ui.horizontalLayout->contentsMargins(), QMargins(11, 11, 11, 11));
    EXPECT_EQ(ui.horizontalLayout->indexOf(ui.graphicsView), 0);
    EXPECT_EQ(ui.horizontalLayout->stretch(0), 0);

    QGraphicsView* view = ui.graphicsView;
    EXPECT_FALSE(view->acceptDrops());
    EXPECT_FALSE(view->autoFillBackground());
    EXPECT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(view->sizeAdjustPolicy(), QAbstractScrollArea::AdjustIgnored);
    // A default QBrush is black as well but has the style NoBrush and paints nothing, so the
    // colour alone would not prove a black background.
    EXPECT_EQ(view->backgroundBrush().style(), Qt::SolidPattern);
    EXPECT_EQ(view->backgroundBrush().color(), QColor(0, 0, 0, 255));
    EXPECT_EQ(view->foregroundBrush().style(), Qt::NoBrush);
    EXPECT_EQ(view->foregroundBrush().color(), QColor(46, 52, 54, 255));
    EXPECT_FALSE(view->isInteractive());
    EXPECT_EQ(view->transformationAnchor(), QGraphicsView::AnchorViewCenter);
    EXPECT_EQ(view->resizeAnchor(), QGraphicsView::AnchorViewCenter);
    ASSERT_NE(view->scene(), nullptr);
    // QGraphicsView::setScene does not take ownership; the window as parent is what deletes the
    // scene.
    EXPECT_EQ(view->scene()->parent(), &window);
    EXPECT_TRUE(view->scene()->items().isEmpty());
}

TEST_F(WindowTest, MetaObjectHasThreePrivateSlotsAndNoSignals)
{
    Oculet window;
    const QMetaObject* meta = window.metaObject();
    std::vector<std::string> own;
    // methodCount includes inherited methods, so starting at methodOffset leaves just those the
    // class itself declares. Signals are listed there too, which is why the method type is
    // checked.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        EXPECT_EQ(method.methodType(), QMetaMethod::Slot) << method.methodSignature().data();
        EXPECT_EQ(method.access(), QMetaMethod::Private);
        own.push_back(method.methodSignature().toStdString());
    }
    EXPECT_EQ(own, (std::vector<std::string>{"on_action_Start_triggered()",
                                             "on_action_Stop_triggered()", "reply()"}));
}

TEST_F(WindowTest, ActionsAfterConstructionAndStopWithoutCamera)
{
    Oculet window;
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    EXPECT_TRUE(ui.action_Start->isEnabled());
    EXPECT_FALSE(ui.action_Stop->isEnabled());

    // Stop after a Start that never made a camera: no camera call, a status message.
    ui.action_Stop->setEnabled(true);
    ui.action_Stop->trigger();
    EXPECT_TRUE(ui.action_Start->isEnabled());
    EXPECT_FALSE(ui.action_Stop->isEnabled());
    EXPECT_EQ(ui.statusBar->currentMessage(), "Camera closed");
    EXPECT_TRUE(cameraCalls().empty());
}

TEST_F(WindowTest, IconIsReadFromTheWorkingFolder)
{
    {
        Oculet window;
        // Asks for a pixmap because a QIcon made from a missing file need not be null itself.
        EXPECT_TRUE(window.windowIcon().pixmap(QSize(32, 32)).isNull());
    }
    const std::string source =
        std::string(OCULET_SOURCE_DIR) + "/app/icon_tavrin_product_documentation.png";
    // The relative target lands in the working folder. QFile::copy does not overwrite, so this
    // also fails if an icon is already there.
    ASSERT_TRUE(
        QFile::copy(QString::fromStdString(source), "icon_tavrin_product_documentation.png"));
    Oculet window;
    EXPECT_FALSE(window.windowIcon().pixmap(QSize(32, 32)).isNull());
}

TEST_F(WindowTest, SdkLivesAsLongAsTheWindowAndCloseBeforeStartTouchesNoCamera)
{
    // The depth is compared with its starting value, so the test does not depend on that being
    // zero.
    const int before = Sarn::Emulator::initialiseDepth();
    {
        // The inner block runs the destructor before the depth and the last call are checked;
        // close() alone leaves the object alive.
        Oculet window;
        EXPECT_EQ(Sarn::Emulator::initialiseDepth(), before + 1);
        window.show();
        window.close();
        EXPECT_TRUE(cameraCalls().empty());
    }
    EXPECT_EQ(Sarn::Emulator::initialiseDepth(), before);
    const std::vector<std::string> calls = Sarn::Emulator::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "SarnInitialize");
    EXPECT_EQ(calls.back(), "SarnTerminate");
}

struct ScaleCase {
    int frameWidth, frameHeight;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScaleCase. Failures then name the case as 40x160.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.frameWidth << "x" << c.frameHeight; }

class ShowFrameTest : public WindowTest, public ::testing::WithParamInterface<ScaleCase> {};

// The frame fills the view along one side, keeps its aspect ratio, and the rest is black.
TEST_P(ShowFrameTest, ScalesIntoTheViewOnBlack)
{
    const ScaleCase c = GetParam();
    Oculet window;
    // Showing the window lets the layout size the view, and the expected picture size is computed
    // from that.
    window.show();
    QGraphicsView* view = OculetTestAccess::ui(window).graphicsView;
    // The scene starts empty; without the item the grab would show only the background.
    view->scene()->addItem(&OculetTestAccess::pixmapItem(window));

    // Three bytes per pixel and no row padding: 40x160 takes 19200 bytes. The channels differ so
    // that swapped red and blue would be noticed.
    std::vector<unsigned char> rgb(3 * c.frameWidth * c.frameHeight);
    for (size_t p = 0; p < rgb.size(); p += 3) {
        rgb[p] = 200;
        rgb[p + 1] = 40;
        rgb[p + 2] = 90;
    }
    OculetTestAccess::showFrame(window, rgb.data(), c.frameWidth, c.frameHeight);
    std::fill(rgb.begin(), rgb.end(), 0);  // the pixmap must be a copy

    const QPixmap pixmap = OculetTestAccess::pixmapItem(window).pixmap();
    // In a view of 600x480, for example, 40x160 becomes 120x480, 320x40 becomes 600x75 and 16x16
    // becomes 480x480.
    const QSize expected =
        QSize(c.frameWidth, c.frameHeight).scaled(view->size(), Qt::KeepAspectRatio);
    EXPECT_EQ(pixmap.size(), expected);
    EXPECT_TRUE(pixmap.width() == view->width() || pixmap.height() == view->height());

    view->scene()->setSceneRect(OculetTestAccess::pixmapItem(window).boundingRect());
    const QImage shot = view->grab().toImage();
    const QPoint centre(shot.width() / 2, shot.height() / 2);
    EXPECT_EQ(QColor(shot.pixel(centre)), QColor(200, 40, 90));
    // A tall frame leaves bars left and right, a wide one above and below.
    const QPoint bar = c.frameWidth * view->height() < c.frameHeight * view->width()
                           ? QPoint(1, shot.height() / 2)
                           : QPoint(shot.width() / 2, 1);
    // The sides are compared by cross-multiplying, which avoids integer division. With a 600x480
    // view, 40x160 gives 19200 < 96000, so the left bar is sampled; 320x40 gives 153600 against
    // 24000, so the top one is. The square frame has a bar only because the view is not square.
    EXPECT_EQ(QColor(shot.pixel(bar)), QColor(0, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ShowFrameTest,
                         ::testing::Values(ScaleCase{40, 160}, ScaleCase{320, 40},
                                           ScaleCase{16, 16}));

// Where the picture lands in the view's viewport, in viewport pixels.
QRect shownRect(Oculet& window)
{
    QGraphicsView* view = OculetTestAccess::ui(window).graphicsView;
    const QGraphicsPixmapItem& item = OculetTestAccess::pixmapItem(window);
    // The mapping includes the view's scroll position and transform, so a stale scene rectangle
    // shows up as an offset even when the pixmap has the right size.
    return view->mapFromScene(item.sceneBoundingRect()).boundingRect();
}

// The picture is centred in the viewport (to a pixel) and fills the view along one side.
void expectCentredAndFitting(Oculet& window, QSize frame)
{
    QGraphicsView* view = OculetTestAccess::ui(window).graphicsView;
    const QRect shown = shownRect(window);
    const QRect viewport = view->viewport()->rect();
    // Compares the left margin with the right one. In a viewport spanning 0 to 599, a picture from
    // 240 to 359 has 240 on both sides; one from 239 to 359 has 239 and 240, the single pixel
    // allowed for an odd remainder.
    EXPECT_LE(std::abs(shown.left() - viewport.left() - (viewport.right() - shown.right())), 1)
        << "shown " << shown.x() << "," << shown.y() << " " << shown.width() << "x"
        << shown.height() << " in " << viewport.width() << "x" << viewport.height();
    EXPECT_LE(std::abs(shown.top() - viewport.top() - (viewport.bottom() - shown.bottom())), 1)
        << "shown " << shown.x() << "," << shown.y() << " " << shown.width() << "x"
        << shown.height() << " in " << viewport.width() << "x" << viewport.height();
    // The fit is to the view's outer size, not the viewport's. If a frame border makes the picture
    // overhang the viewport, both margins go negative alike and the centring checks still hold.
    EXPECT_EQ(OculetTestAccess::pixmapItem(window).pixmap().size(),
              frame.scaled(view->size(), Qt::KeepAspectRatio));
}

// The scene follows the current picture: a smaller picture after a larger one, and a window
// resized between frames, still show it centred and with its aspect ratio.
TEST_F(WindowTest, PictureStaysCentredAcrossSizesAndResizes)
{
    Oculet window;
    window.show();
    QGraphicsView* view = OculetTestAccess::ui(window).graphicsView;
    view->scene()->addItem(&OculetTestAccess::pixmapItem(window));
    auto show = [&](QSize frame) {
        const std::vector<unsigned char> rgb(3 * frame.width() * frame.height(), 128);
        OculetTestAccess::showFrame(window, rgb.data(), frame.width(), frame.height());
        // Delivers pending layout and paint events before anything is measured.
        QApplication::processEvents();
    };

    // The shapes alternate so that a leftover scene rectangle would be caught: 120 pixels of
    // picture at the left of a scene still 600 wide would have margins of 0 and 480. The last
    // size, 64x48, stays on show for the resize loop below.
    for (const QSize frame : {QSize(320, 40), QSize(40, 160), QSize(64, 48)}) {
        SCOPED_TRACE(frame.width());
        show(frame);
        expectCentredAndFitting(window, frame);
    }
    // A resize between frames: the picture shown is fitted to the new view at once, and the
    // next frame too.
    for (const QSize size : {QSize(900, 300), QSize(300, 700), QSize(636, 546)}) {
        SCOPED_TRACE(size.width());
        window.resize(size);
        // A window system may apply a resize later, so the checks wait for it rather than measure
        // the old size.
        ASSERT_TRUE(waitUntil([&] { return window.size() == size; }, 2000));
        QApplication::processEvents();
        // No new frame has been passed in yet, so this holds only if the resize itself refits the
        // current picture. The buffer it came from is already gone.
        expectCentredAndFitting(window, QSize(64, 48));
        show(QSize(64, 48));
        expectCentredAndFitting(window, QSize(64, 48));
    }
}

}  // namespace
