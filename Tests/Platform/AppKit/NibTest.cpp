// Interface files: AppKit classes, outlets and actions, and their errors.
#include <AppKit/AppKit.h>
#include <Foundation/NSAutoreleasePool.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <QLabel>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// Loads an interface file from disk and checks that widgets reach the owner's outlets and that the
// slider's action reaches its method. The fixture fills in a form template, writes it to a
// temporary folder and loads it with a table of outlets and a table of actions. Owner supplies the
// outlet fields and remembers the last sender. The error tests alter one name or class at a time
// and compare the whole message.
class Owner : public NSObject {
public:
    void onSlider(NSObject *sender) { last = sender; }
    NSSlider *mSlider = nullptr;
    NSTextField *mLabel = nullptr;
    NSScrollView *mText = nullptr;
    NSObject *last = nullptr;
};

// Load fills in %ACTION% and %LABELCLASS%, so one form serves both the good and the broken cases.
// The widget names must match the outlet names passed to the loader.
const char kForm[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Form</class>
 <widget class="QWidget" name="Form">
  <property name="geometry"><rect><x>0</x><y>0</y><width>300</width><height>200</height></rect></property>
  <widget class="NSSlider" name="mSlider">
   <property name="geometry"><rect><x>10</x><y>10</y><width>200</width><height>20</height></rect></property>
   <property name="minValue" stdset="0"><double>-41.0</double></property>
   <property name="maxValue" stdset="0"><double>0.0</double></property>
   <property name="increment" stdset="0"><double>0.0625</double></property>
   <property name="action" stdset="0"><string>%ACTION%</string></property>
   <property name="accessibleName"><string>Volume</string></property>
  </widget>
  <widget class="%LABELCLASS%" name="mLabel">
   <property name="text"><string>Status</string></property>
  </widget>
  <widget class="NSScrollView" name="mText"/>
 </widget>
 <customwidgets>
  <customwidget><class>NSSlider</class><extends>QSlider</extends><header>AppKit/NSSlider.h</header></customwidget>
  <customwidget><class>NSTextField</class><extends>QLabel</extends><header>AppKit/NSTextField.h</header></customwidget>
  <customwidget><class>NSScrollView</class><extends>QFrame</extends><header>AppKit/NSScrollView.h</header></customwidget>
 </customwidgets>
</ui>
)";

// Replaces the first occurrence only and works on its own copy. If the text is not found, find
// returns npos and replace throws std::out_of_range, so a misspelt placeholder cannot go
// unnoticed.
std::string Replace(std::string s, const std::string &from, const std::string &to) {
    s.replace(s.find(from), from.size(), to);
    return s;
}

class NibTest : public testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, as mkdtemp fills in the name in place.
        char tmpl[] = "/tmp/appkit-nib-XXXXXX";
        fFolder = mkdtemp(tmpl);
        fOwner = NSAlloc<Owner>();
    }
    void TearDown() override {
        fOwner->release();
        fs::remove_all(fFolder);
    }
    // Writes the form afresh on each call and loads it with all three outlets and the one action.
    // A view that is returned belongs to the caller.
    QWidget *Load(const std::string &action, const std::string &labelClass, std::string *error) {
        std::string path = fFolder + "/Form.ui";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the loader reads it.
        std::ofstream(path) << Replace(Replace(kForm, "%ACTION%", action), "%LABELCLASS%", labelClass);
        CFStringRef p = AppKitQt::CreateCFString(path);
        QWidget *view = NSNib::LoadInterfaceFile(p, fOwner,
                                                 {NSOutletTo("mSlider", fOwner->mSlider, "NSSlider"), NSOutletTo("mLabel", fOwner->mLabel, "NSTextField"),
                                                  NSOutletTo("mText", fOwner->mText, "NSScrollView")},
                                                 {{"onSlider:", SEL(&Owner::onSlider)}}, nullptr, error);
        CFRelease(p);
        return view;
    }

    NSRef<NSAutoreleasePool> fPool{NSAlloc<NSAutoreleasePool>()->init()};
    std::string fFolder;
    Owner *fOwner = nullptr;
};

}  // namespace

TEST_F(NibTest, LoadsTheAppKitClassesAndConnectsOutletsAndActions) {
    std::string error;
    // The view goes away at the end of the test body, before TearDown releases the owner its
    // slider targets. The outlets point into this view and are valid only while it lives.
    std::unique_ptr<QWidget> view(Load("onSlider:", "NSTextField", &error));
    ASSERT_NE(view, nullptr) << error;
    ASSERT_NE(fOwner->mSlider, nullptr);
    ASSERT_NE(fOwner->mLabel, nullptr);
    ASSERT_NE(fOwner->mText, nullptr);
    // The form declares nothing inside the scroll view, yet a document view must be there after
    // loading.
    EXPECT_NE(fOwner->mText->documentView(), nullptr);
    EXPECT_DOUBLE_EQ(fOwner->mSlider->minValue(), -41.0);
    EXPECT_DOUBLE_EQ(fOwner->mSlider->maxValue(), 0.0);
    // -41.0 / 0.0625 = -656.
    EXPECT_EQ(fOwner->mSlider->minimum(), -656);  // positions in 1/16 steps
    EXPECT_EQ(fOwner->mSlider->accessibleName(), QStringLiteral("Volume"));
    EXPECT_TRUE(CFEqual(fOwner->mLabel->stringValue(), CFSTR("Status")));
    EXPECT_EQ(fOwner->mSlider->target(), fOwner);
    // Sends the stored action by hand, which proves that the name in the file was resolved to the
    // owner's method.
    fOwner->mSlider->sendAction(fOwner->mSlider->action(), fOwner->mSlider->target());
    EXPECT_EQ(fOwner->last, fOwner->mSlider);
}

TEST_F(NibTest, BadFilesGiveOneLineErrorsAndLeaveNoOutletBehind) {
    struct Case {
        const char *action;
        const char *labelClass;
        const char *error;
    } cases[] = {
        {"onMissing:", "NSTextField", "the interface file Form.ui names the action onMissing: of mSlider, which its owner does not have"},
        {"onSlider:", "QLabel", "the outlet mLabel of the interface file Form.ui is not of class NSTextField"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_EQ(Load(c.action, c.labelClass, &error), nullptr);
        EXPECT_EQ(error, c.error);
        // The slider itself is sound in both cases and is listed before the faulty label, so a
        // null here shows that no outlet is set unless the whole file loads.
        EXPECT_EQ(fOwner->mSlider, nullptr);
    }
    std::string error;
    CFStringRef missing = CFSTR("/nonexistent/Form.ui");
    // The tables can be empty because reading the file fails first. The message gives only the
    // file name, without its folder.
    EXPECT_EQ(NSNib::LoadInterfaceFile(missing, fOwner, {}, {}, nullptr, &error), nullptr);
    EXPECT_EQ(error, "the interface file Form.ui cannot be read");
    std::string path = fFolder + "/Form.ui";
    // Renames the widget but keeps its class, so the outlet can fail only because of its name.
    std::ofstream(path) << Replace(Replace(Replace(kForm, "%ACTION%", "onSlider:"), "%LABELCLASS%", "NSTextField"), "name=\"mText\"",
                                   "name=\"mOther\"");
    CFStringRef p = AppKitQt::CreateCFString(path);
    // The action table is still needed: the form names onSlider:, and an unknown action would be
    // an error of its own.
    EXPECT_EQ(NSNib::LoadInterfaceFile(p, fOwner, {NSOutletTo("mText", fOwner->mText, "NSScrollView")}, {{"onSlider:", SEL(&Owner::onSlider)}},
                                       nullptr, &error),
              nullptr);
    CFRelease(p);
    // The string still held the previous message, so an exact match also shows that the loader
    // replaces the text and does not append to it.
    EXPECT_EQ(error, "the interface file Form.ui lacks the outlet mText");
}
