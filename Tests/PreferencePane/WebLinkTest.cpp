// The web-link fields of the about page.
#include <QAccessible>
#include <QApplication>
#include <QTest>

#include "PaneTestSupport.h"
#include "VeltoNSWebLink.h"

namespace {

struct Rgb {
    double r, g, b;
};

// The ASSERT leaves only this helper on a null colour, so the calling test goes on to its next
// check.
void ExpectColor(NSColor *color, Rgb rgb) {
    ASSERT_NE(color, nullptr);
    EXPECT_DOUBLE_EQ(color->redComponent(), rgb.r);
    EXPECT_DOUBLE_EQ(color->greenComponent(), rgb.g);
    EXPECT_DOUBLE_EQ(color->blueComponent(), rgb.b);
    EXPECT_DOUBLE_EQ(color->alphaComponent(), 1.0);
}

// One link in a small window, with the workspace's URL opener replaced by a recorder: a followed
// link adds its address to opened and no browser starts. The opener is process-wide state that
// captures this fixture, so TearDown has to clear it before the fixture is destroyed.
class WebLinkTest : public testing::Test {
protected:
    void SetUp() override {
        NSWorkspace::SetURLOpener([this](const std::string &address) {
            opened.push_back(address);
            return true;
        });
        window.resize(300, 200);
        // The window is the parent and deletes the link; the fixture's pointer does not own it.
        link = new VeltoNSWebLink(&window);
        link->setText(QStringLiteral("Cantor product page"));
        link->setToolTip(CFSTR("https://www.velto.example/cantor"));
        link->initWithFrame(NSMakeRect(20, 20, 200, 24));
        window.show();
        QApplication::processEvents();
    }
    void TearDown() override { NSWorkspace::SetURLOpener(nullptr); }

    // A press inside, then the given drags and a release, in window coordinates.
    void Click(std::vector<QPoint> drags, QPoint release) {
        // The moves and the release are queued before the press, so they are already waiting when
        // the link handles it. Posted after mousePress, they would come too late for a link that
        // follows the mouse inside its press handling. With the link at (20, 20), window point
        // (40, 30) becomes local (20, 10), which is inside, and (280, 150) becomes (260, 130),
        // which is outside.
        for (QPoint p : drags)
            QCoreApplication::postEvent(link, new QMouseEvent(QEvent::MouseMove, QPointF(p - link->pos()), QPointF(p), Qt::NoButton,
                                                              Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(link, new QMouseEvent(QEvent::MouseButtonRelease, QPointF(release - link->pos()),
                                                          QPointF(release), Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
        // Unlike the drags, this point is in the link's own coordinates. It must fall on the text,
        // as a press beside the text does not count.
        QTest::mousePress(link, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    }

    // Declared before the window, so it is destroyed after the window and the link.
    NSRef<NSAutoreleasePool> pool{NSAlloc<NSAutoreleasePool>()->init()};
    QWidget window;
    VeltoNSWebLink *link = nullptr;
    std::vector<std::string> opened;
};

}  // namespace

TEST_F(WebLinkTest, ColoursAreSharedCalibratedBlues) {
    ExpectColor(VeltoNSWebLinkColors::colorNormal(), {0.1, 0.1, 1.0});
    ExpectColor(VeltoNSWebLinkColors::colorTracking(), {0.3, 0.3, 1.0});
    ExpectColor(VeltoNSWebLinkColors::colorVisited(), {0.1, 0.1, 0.6});
    // A stack widget with a parent is fine here: it is destroyed before the window and takes
    // itself off the window's list of children.
    VeltoNSWebLink second(&window);
    second.initWithFrame(NSMakeRect(0, 0, 10, 10));
    // These compare pointers, so equal colours in separate objects would fail: each link must use
    // the one shared object.
    EXPECT_EQ(second.textColor(), link->textColor());
    EXPECT_EQ(link->textColor(), VeltoNSWebLinkColors::colorNormal());
}

TEST_F(WebLinkTest, TheTextIsUnderlinedAndLinksToTheTooltipOnlyWhenThereIsOne) {
    NSAttributedString *text = link->attributedStringValue();
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(CFEqual(text->string(), CFSTR("Cantor product page")));
    auto names = text->attributeNamesAtIndex(0);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(CFEqual(names[0], NSUnderlineStyleAttributeName));
    EXPECT_TRUE(CFEqual(names[1], NSLinkAttributeName));
    // Index 5 lies inside the text, which shows that the link attribute covers more than the first
    // character.
    EXPECT_TRUE(CFEqual(text->attributeAtIndex(NSLinkAttributeName, 5), CFSTR("https://www.velto.example/cantor")));

    VeltoNSWebLink plain(&window);
    plain.setText(QStringLiteral("no address"));
    plain.initWithFrame(NSMakeRect(0, 0, 10, 10));
    auto plainNames = plain.attributedStringValue()->attributeNamesAtIndex(0);
    ASSERT_EQ(plainNames.size(), 1u);
    EXPECT_TRUE(CFEqual(plainNames[0], NSUnderlineStyleAttributeName));
}

TEST_F(WebLinkTest, PressDragOutAndReleaseOutsideDoesNothing) {
    // Window point (30, 30) is local (10, 10), still on the link; the release at local x 260 is
    // past its width of 200.
    Click({QPoint(30, 30), QPoint(280, 150)}, QPoint(280, 150));
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(link->beenClicked);
    EXPECT_FALSE(link->beingClicked);
    EXPECT_EQ(link->textColor(), VeltoNSWebLinkColors::colorNormal());
}

TEST_F(WebLinkTest, AClickReleasedInsideOpensTheAddressAndLeavesTheVisitedColour) {
    Click({QPoint(280, 150), QPoint(40, 30)}, QPoint(40, 30));  // out and back in
    EXPECT_EQ(opened, std::vector<std::string>{"https://www.velto.example/cantor"});
    EXPECT_TRUE(link->beenClicked);
    EXPECT_EQ(link->textColor(), VeltoNSWebLinkColors::colorVisited());
    // The count stays at 1, so the second click opened nothing, and the colour must fall back to
    // visited, not to normal.
    Click({QPoint(280, 150)}, QPoint(280, 150));  // a visited link released outside stays visited
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(link->textColor(), VeltoNSWebLinkColors::colorVisited());
}

TEST_F(WebLinkTest, AFocusedLinkIsFollowedWithTheKeyboard) {
    link->setFocus();
    // An ordinary key must not follow the link; Return must.
    QTest::keyClick(link, Qt::Key_A);
    EXPECT_TRUE(opened.empty());
    QTest::keyClick(link, Qt::Key_Return);
    EXPECT_EQ(opened, std::vector<std::string>{"https://www.velto.example/cantor"});
    EXPECT_EQ(link->textColor(), VeltoNSWebLinkColors::colorVisited());
}

// Only the text is the link: a press beside it, on the same row, is nothing.
TEST_F(WebLinkTest, APressBesideTheTextOpensNothing) {
    QRect text = link->textRect();
    // Makes sure there is spare width: the point 15 pixels past the text is then still on the
    // widget, so only a check against the text itself can turn the press away.
    ASSERT_LT(text.right() + 20, link->width());
    QPoint beside(text.right() + 15, text.center().y());
    // Queued before the press, as in Click. If the press does not take it from the queue,
    // processEvents delivers it afterwards, and that lone release must open nothing either.
    QCoreApplication::postEvent(link, new QMouseEvent(QEvent::MouseButtonRelease, QPointF(beside), QPointF(link->mapTo(&window, beside)),
                                                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    QTest::mousePress(link, Qt::LeftButton, Qt::NoModifier, beside);
    QApplication::processEvents();
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(link->beenClicked);
    // The cursor follows the same rule as the press: a hand over the text, an arrow on the rest of
    // the widget.
    QTest::mouseMove(link, beside);
    EXPECT_EQ(link->cursor().shape(), Qt::ArrowCursor);
    QTest::mouseMove(link, text.center());
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(WebLinkTest, AFailedOpenIsToldAndLeavesTheLinkUnvisited) {
    // Replaces the fixture's recorder, so opened stays empty in this test and told is the
    // evidence.
    NSWorkspace::SetURLOpener([](const std::string &) { return false; });
    std::vector<std::pair<std::string, bool>> told;
    // The handler refers to told, a local that is gone before the link is, so no click may follow
    // the end of this test.
    link->setOpenResultHandler([&](CFStringRef address, bool ok) { told.emplace_back(AppKitQt::ToUTF8(address), ok); });
    Click({}, QPoint(40, 30));
    EXPECT_FALSE(link->beenClicked);
    EXPECT_EQ(link->textColor(), VeltoNSWebLinkColors::colorNormal());
    NSWorkspace::SetURLOpener([](const std::string &) { return true; });
    Click({}, QPoint(40, 30));
    EXPECT_TRUE(link->beenClicked);
    // One report per click, in order: the failed open is reported too, and it does not stop a
    // later click from succeeding.
    EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{"https://www.velto.example/cantor", false},
                                                                {"https://www.velto.example/cantor", true}}));
}

TEST_F(WebLinkTest, ToAssistiveTechnologyItIsALinkThatItsPressActionFollows) {
    QAccessibleInterface *access = QAccessible::queryAccessibleInterface(link);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->role(), QAccessible::Link);
    EXPECT_EQ(access->text(QAccessible::Name).toStdString(), "Cantor product page");
    // The traversed state is how a visited link appears to assistive technology; it must turn on
    // once the action has opened the address.
    EXPECT_FALSE(access->state().traversed);
    ASSERT_NE(access->actionInterface(), nullptr);
    ASSERT_TRUE(access->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    access->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(opened, std::vector<std::string>{"https://www.velto.example/cantor"});
    EXPECT_TRUE(access->state().traversed);
}

TEST_F(WebLinkTest, AFocusedLinkShowsAFocusRing) {
    // The link may already have focus from the window being shown, so it is taken away before the
    // reference picture.
    link->clearFocus();
    QImage unfocused = link->grab().toImage();
    link->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(link->hasFocus());
    QImage focused = link->grab().toImage();
    EXPECT_NE(focused, unfocused);
    // A difference between the pictures could be any repaint, so the test also looks for the
    // highlight colour. It scans the columns the text spans over the widget's full height and
    // stops at the first exact match; a blended or translucent ring would not count.
    QColor ring = link->palette().color(QPalette::Highlight);
    QRect text = link->textRect();
    bool found = false;
    for (int x = text.left(); x <= text.right() && !found; ++x)
        for (int y = 0; y < focused.height() && !found; ++y) found = QColor(focused.pixel(x, y)) == ring;
    EXPECT_TRUE(found) << "no pixel of the highlight colour around the text";
}
