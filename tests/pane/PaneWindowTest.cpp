// The pane's window as a person sees and reaches it: fields named by their labels, keyboard
// mnemonics, aligned columns that keep their place, messages that are readable and whole,
// the host's lock texts in German, and the folder chooser opening where the field points.

#include "common/SettingsKeys.h"
#include "panehost/MessageFrame.h"
#include "panehost/PathField.h"
#include "tests/pane/PaneFixture.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLayout>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>

#include <QTabWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

namespace pellora::testing {
namespace {

using panehost::MessageFrame;
using Outcome = platform::AuthorizationResult::Outcome;

// Object names of the eight fields the tests below loop over. A name in this list must have a
// buddy label with a mnemonic of its own, share the common left edge and keep its size when
// messages appear. The first entry is the reference for that edge.
const char* const kFields[] = {"bplPort",
                               "bplScriptsDir",
                               "bplMaxRunsPerScript",
                               "bplMaxQueuedPerScript",
                               "bplRunTimeLimit",
                               "bcvHost",
                               "bcvPort",
                               "bcvKey"};

// The text is taken by value because remove() edits it in place. Every ampersand goes, so
// "&Klicken" becomes "Klicken".
QString withoutMnemonic(QString text) {
    return text.remove(QLatin1Char('&'));
}

// Gives the character after the first ampersand in lower case, so that "&S" and "&s" count as the
// same key. Without an ampersand, or with one at the very end, the result is a null QChar, which
// callers test with isNull().
QChar mnemonicOf(const QString& text) {
    const qsizetype at = text.indexOf(QLatin1Char('&'));
    return at >= 0 && at + 1 < text.size() ? text.at(at + 1).toLower() : QChar();
}

// Searches by the buddy link, since that link is what makes a label's mnemonic move the focus to
// its field. The result is null if no label claims the field.
QLabel* labelOf(PaneHarness& h, QWidget* field) {
    for (QLabel* label : h.view().findChildren<QLabel*>()) {
        if (label->buddy() == field) {
            return label;
        }
    }
    return nullptr;
}

// A language for the test's life, set before the harness loads its translations.
class InLanguage {
public:
    explicit InLanguage(const QLocale& locale) { QLocale::setDefault(locale); }
    ~InLanguage() { QLocale::setDefault(previous_); }

private:
    // A default-constructed QLocale is a copy of the default locale at that moment. Members are
    // initialised before the constructor's body runs, so this holds the old default and the
    // destructor can put it back.
    QLocale previous_;
};

// Each test of this fixture runs once in English and once in German, because texts, mnemonics and
// label widths differ between the two.
class PaneWindow : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The settings must be in place before load(). They are set for the ports, the folder and
        // the address.
        h.domains.domains[keys::kDomainName] = {
            {keys::kBplPort, 7100},
            {keys::kBplScriptsLocation, QStringLiteral("/srv/scripts")},
            {keys::kBcvHost, QStringLiteral("127.0.0.2")},
            {keys::kBcvPort, 7200}};
        h.load();
        // Positions and sizes mean little until the window has been laid out and shown. A fatal
        // failure here keeps the test's body from running.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.window()));
    }
    // Coordinates are relative to the window, not to the field's parent, so fields in different
    // groups can be compared directly.
    QRect placeOf(const char* name) {
        QWidget* widget = h.field<QWidget>(name);
        return QRect(widget->mapTo(&h.window(), QPoint(0, 0)), widget->size());
    }

    // Must stay declared before the harness: members are built in this order and destroyed in
    // reverse, so the language is set before the harness exists and is restored only after it is
    // gone.
    InLanguage language{QLocale(QString::fromLatin1(GetParam()))};
    PaneHarness h;
};

TEST_P(PaneWindow, EveryFieldIsNamedByItsOwnLabel) {
    QStringList names;
    for (const char* name : kFields) {
        QWidget* field = h.field<QWidget>(name);
        QLabel* label = labelOf(h, field);
        ASSERT_NE(label, nullptr) << name << " has no label";
        EXPECT_EQ(accessibleName(field), withoutMnemonic(label->text())) << name;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
        // Each relation is a pair of the other object's interface and the kind of relation. The
        // check below looks for the very label whose buddy the field is, so a label with the same
        // text elsewhere would not do.
        const auto labelledBy = accessible->relations(QAccessible::Label);
        const bool labelledByItsLabel = std::any_of(
            labelledBy.begin(), labelledBy.end(),
            [label](const auto& relation) { return relation.first->object() == label; });
        EXPECT_TRUE(labelledByItsLabel) << name;
        names.append(accessibleName(field));
    }
    // The two status icons have names of their own, not their group's title.
    for (const char* icon : {"bplStatusIcon", "bcvStatusIcon"}) {
        const QString name = accessibleName(h.label(icon));
        EXPECT_FALSE(name.isEmpty()) << icon;
        EXPECT_NE(name, h.field<QGroupBox>("statusGroup")->title()) << icon;
        names.append(name);
    }
    // A set drops duplicates, so the sizes agree only if all ten names, eight fields and two
    // icons, differ. The joined list in the failure output shows which one repeats.
    EXPECT_EQ(names.size(), QSet<QString>(names.begin(), names.end()).size())
        << names.join('|').toStdString();
}

TEST_P(PaneWindow, MnemonicsAreUniqueAndTakeTheFocusToTheirField) {
    // Maps each letter to the first text that claimed it. emplace() never overwrites, so a second
    // claim returns false and the entry still names the earlier owner for the failure output.
    std::map<QChar, QString> owners;
    QStringList texts;
    for (const char* name : kFields) {
        texts.append(labelOf(h, h.field<QWidget>(name))->text());
    }
    // Every other control a person reaches with Alt: the folder chooser, the check box, the
    // start button in each of its titles, Retry and the lock.
    texts.append(h.button("selectScriptsDir")->text());
    texts.append(h.field<QAbstractButton>("bplAcceptLocalTcp")->text());
    texts.append(h.field<QAbstractButton>("bplNotifyScriptFailures")->text());
    // The tabs, whose mnemonics work on either.
    const auto* tabs = h.field<QTabWidget>("paneTabs");
    for (int tab = 0; tab < tabs->count(); ++tab) {
        texts.append(tabs->tabText(tab));
    }
    texts.append(h.button("retryService")->text());
    texts.append(h.label("lockText")->text());
    for (const QString& text : texts) {
        const QChar key = mnemonicOf(text);
        ASSERT_FALSE(key.isNull()) << text.toStdString() << " has no mnemonic";
        EXPECT_TRUE(owners.emplace(key, text).second)
            << text.toStdString() << " repeats the mnemonic of " << owners[key].toStdString();
    }
    // The start button's titles take turns, so each needs only a letter of its own.
    for (const char* title : {"button_Start", "button_Stop", "button_Cancel"}) {
        // The titles are fetched by key from the pane, since the button shows only one of them at
        // a time. They are checked against the map but not added to it, so two titles may share a
        // letter with each other but not with another control.
        QString text;
        ASSERT_TRUE(QMetaObject::invokeMethod(&h.pane(), "localizedString",
                                              Q_RETURN_ARG(QString, text),
                                              Q_ARG(QString, QString::fromLatin1(title))));
        const QChar key = mnemonicOf(text);
        ASSERT_FALSE(key.isNull()) << text.toStdString() << " has no mnemonic";
        EXPECT_EQ(owners.count(key), 0u)
            << text.toStdString() << " repeats the mnemonic of " << owners[key].toStdString();
    }

    // A widget takes the focus only if it is enabled and its window is active, so unlocking and
    // activating come before the key presses.
    h.unlock();
    h.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&h.window()));
    for (const char* name : kFields) {
        QWidget* field = h.field<QWidget>(name);
        const QChar key = mnemonicOf(labelOf(h, field)->text());
        // The key event goes to the window, not to the field, so the focus can arrive only by way
        // of the label's mnemonic. toLatin1() gives 0 for a letter outside Latin-1, so mnemonics
        // must stay within that range.
        QTest::keyClick(&h.window(), key.toLatin1(), Qt::AltModifier);
        EXPECT_TRUE(field->hasFocus()) << name << " not reached with Alt+" << key.toLatin1();
    }
}

TEST_P(PaneWindow, FieldColumnsOfBothGroupsLineUp) {
    const QRect first = placeOf(kFields[0]);
    for (const char* name : kFields) {
        EXPECT_EQ(placeOf(name).left(), first.left()) << name;
    }
    // The ports as wide as each other, the address and the folder wider.
    EXPECT_EQ(placeOf("bplPort").width(), placeOf("bcvPort").width());
    // Together with the next check this orders the widths: port, then address, then folder as the
    // widest.
    EXPECT_GT(placeOf("bcvHost").width(), placeOf("bcvPort").width());
    EXPECT_GT(placeOf("bplScriptsDir").width(), placeOf("bcvHost").width());
}

// A wide window does not stretch a port across it; the folder takes the room.
TEST_P(PaneWindow, FieldsAreAsWideAsWhatTheyHoldInAWideWindow) {
    h.window().resize(1300, h.window().height());
    QApplication::processEvents();
    // Limits are counted in digit widths so that they hold for whatever font is in use. With
    // digits 8 pixels wide, a port must stay under 96 pixels, the address under 192, and the
    // folder must exceed 480.
    const int digit = h.edit("bplPort")->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    for (const char* port : {"bplPort", "bcvPort"}) {
        EXPECT_LT(placeOf(port).width(), 12 * digit) << port;
    }
    EXPECT_LT(placeOf("bcvHost").width(), 24 * digit);
    EXPECT_GT(placeOf("bplScriptsDir").width(), 60 * digit);
}

// Labels sit as the style puts form labels: Fusion on the left, as here; KDE's Breeze on the
// right.
TEST_P(PaneWindow, LabelsFollowTheStylesFormLabelAlignment) {
    // styleHint() returns a plain int, hence the cast. The mask drops the vertical part, so only
    // left, right or centre is compared.
    const auto expected = static_cast<Qt::Alignment>(
                              h.view().style()->styleHint(QStyle::SH_FormLayoutLabelAlignment)) &
                          Qt::AlignHorizontal_Mask;
    for (const char* name : kFields) {
        EXPECT_EQ(labelOf(h, h.field<QWidget>(name))->alignment() & Qt::AlignHorizontal_Mask,
                  expected)
            << name;
    }
}

TEST_P(PaneWindow, FieldsKeepTheirPlaceWhileTheirIndicatorComesAndGoes) {
    h.unlock();
    // Keyed by std::string because const char* keys would be compared by address instead of by
    // their characters.
    std::map<std::string, QRect> before;
    for (const char* name : kFields) {
        before[name] = placeOf(name);
    }
    // Three values that cannot be valid: a port above 65535, a text that is no address, and a
    // negative port.
    h.type("bplPort", QStringLiteral("70000"));
    h.type("bcvHost", QStringLiteral("no address"));
    h.type("bcvPort", QStringLiteral("-1"));
    QApplication::processEvents();
    // Asserted first, because with no reason showing the comparisons below would hold without
    // proving anything.
    ASSERT_FALSE(h.label("bplPortFailure")->isHidden());
    ASSERT_FALSE(h.label("bcvHostFailure")->isHidden());
    // The reasons come in under the fields: the fields keep their column and their width.
    for (const char* name : kFields) {
        // Only the left edge and the width are compared. A reason that comes in under one field
        // may push the rows below it down.
        EXPECT_EQ(placeOf(name).left(), before[name].left()) << name;
        EXPECT_EQ(placeOf(name).width(), before[name].width()) << name;
    }
}

TEST_P(PaneWindow, RowsStayTogetherWhenTheWindowGrows) {
    // Distances between rows are measured, not positions, so a group may move as a whole while its
    // rows must not drift apart.
    const int rowDistance = placeOf("bplScriptsDir").top() - placeOf("bplPort").top();
    const int keyDistance = placeOf("bcvKey").top() - placeOf("bcvPort").top();
    const int groupHeight = h.field<QWidget>("listenerGroup")->height();
    // The extra 300 pixels of height must end up outside the rows and the listener group, whose
    // height is compared below.
    h.window().resize(h.window().width() + 200, h.window().height() + 300);
    QApplication::processEvents();
    EXPECT_EQ(placeOf("bplScriptsDir").top() - placeOf("bplPort").top(), rowDistance);
    EXPECT_EQ(placeOf("bcvKey").top() - placeOf("bcvPort").top(), keyDistance);
    EXPECT_EQ(h.field<QWidget>("listenerGroup")->height(), groupHeight);
    // The lock stays at the bottom.
    EXPECT_GT(placeOf("authView").top(), h.window().height() - 100);
}

// A long folder shows its beginning and its end while the field does not have the focus; its
// value, its tooltip and what a screen reader reads stay the whole path.
TEST_P(PaneWindow, ALongFolderIsShortenedInTheMiddleWithTheWholePathAsTooltip) {
    const QString path = QStringLiteral(
        "/home/anna/Documents/Home automation/Scripts for the Corvane/"
        "living room/lights and blinds/evening");
    h.unlock();
    auto* field = h.field<panehost::PathField>("bplScriptsDir");
    ASSERT_NE(field, nullptr);
    h.type("bplScriptsDir", path);
    // The focus has to leave the folder field, since the path is shortened only while the field is
    // not being edited.
    h.edit("bplPort")->setFocus();
    QApplication::processEvents();
    ASSERT_FALSE(field->hasFocus());
    const QString shown = field->shownText();
    // U+2026 is the single ellipsis character, not three dots. With the two checks that follow, it
    // shows that the cut lies in the middle and that both ends survive.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/home/"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("evening"))) << shown.toStdString();
    EXPECT_LT(shown.size(), path.size());
    EXPECT_EQ(field->text(), path);
    EXPECT_EQ(field->toolTip(), path);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
    ASSERT_NE(accessible->textInterface(), nullptr);
    // Asking for characters 0 to characterCount() reads everything a screen reader can get. A
    // field that put the shortened text into its value would fail here.
    EXPECT_EQ(accessible->textInterface()->text(0, accessible->textInterface()->characterCount()),
              path);
    // Being edited, it is shown whole; a short one always is.
    field->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(field->shownText(), path);
    h.type("bplScriptsDir", QStringLiteral("/srv/scripts"));
    h.edit("bplPort")->setFocus();
    // This path fits the field, so it appears without an ellipsis even though the focus is on the
    // port again.
    EXPECT_EQ(field->shownText(), QStringLiteral("/srv/scripts"));
}

INSTANTIATE_TEST_SUITE_P(Languages, PaneWindow, ::testing::Values("en", "de"));

// With a large font the window opens wide enough for the folder: its field holds thirty
// characters at the window's smallest width, in both languages.
class LargeFont : public ::testing::TestWithParam<const char*> {};

TEST_P(LargeFont, TheSmallestWindowLeavesTheFolderFieldItsWidth) {
    InLanguage language{QLocale(QString::fromLatin1(GetParam()))};
    // The application font is shared by the whole test program, so the old one is kept and put
    // back at the end for the tests that follow.
    const QFont previous = QApplication::font();
    QFont large = previous;
    large.setPointSize(20);
    QApplication::setFont(large);
    {
        // The inner block destroys the harness before the old font returns, so the window lives
        // its whole life under the large one.
        PaneHarness h;
        h.load();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.window()));
        // Only the width is reduced, to the smallest the window asks for. The wait afterwards lets
        // the layout settle before anything is measured.
        h.window().resize(h.window().minimumSizeHint().width(), h.window().height());
        QTest::qWait(50);
        QLineEdit* folder = h.edit("bplScriptsDir");
        // The measure is the width of a zero in the field's own font: at 16 pixels each, the
        // folder needs at least 480.
        EXPECT_GE(folder->width(), 30 * folder->fontMetrics().horizontalAdvance(u'0'));
        for (const char* name : kFields) {
            QWidget* field = h.field<QWidget>(name);
            EXPECT_GE(field->width(), field->minimumSizeHint().width()) << name;
        }
    }
    QApplication::setFont(previous);
}

INSTANTIATE_TEST_SUITE_P(Languages, LargeFont, ::testing::Values("en", "de"));

// Every message shown with a larger font, in a window narrowed to its smallest width.
TEST(PaneMessages, ALongMessageIsNeverCutOffAndSqueezesNoField) {
    const QFont previous = QApplication::font();
    QFont large = previous;
    large.setPointSize(16);
    QApplication::setFont(large);
    {
        PaneHarness h;
        h.load();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.window()));
        // Starts at double width so that the messages first appear with room to spare. Narrowing
        // later then forces them to wrap again, which is the case under test.
        h.window().resize(2 * h.window().width(), h.window().height());
        QTest::qWait(50);
        // The click starts the request for authorization, so it has to come before the answer.
        QTest::mouseClick(h.field<QToolButton>("lockButton"), Qt::LeftButton);
        ASSERT_TRUE(h.authority.answer(
            Outcome::Unavailable,
            QStringLiteral("The administrator lock is not installed on this computer: polkit "
                           "does not know the action de.brisel.pellora.prefpane.unlock.")));
        // Settings and credentials both fail to be written, so the save that follows has long
        // reasons to report.
        h.domains.failWritesWith = QStringLiteral(
            "Cannot open /home/somebody/.config/pellora/de.brisel.pellora.prefpane.json for "
            "writing: the file system is mounted read-only, and so the previous settings stay");
        h.credentials.failWritesWith = QStringLiteral("the keyring is locked");
        h.invoke("savePreferences", 0);
        QTest::qWait(50);
        // Brings the height down to what the contents need at the wide width. Spare height left
        // here could hide a window that fails to grow when the texts need more lines.
        h.window().resize(h.window().width(),
                          h.window().layout()->totalHeightForWidth(h.window().width()));
        QTest::qWait(50);
        // Narrowed after the messages appeared, the texts need more lines.
        h.window().resize(h.window().minimumWidth(), h.window().height());
        // The window settles, as it would on screen.
        QTest::qWait(50);

        for (const char* name : {"saveFailure", "lockProblem"}) {
            QWidget* message = h.message(name);
            ASSERT_FALSE(message->isHidden()) << name;
            // heightForWidth() tells how tall the wrapped text has to be at the present width.
            // Anything less would cut off its last lines.
            EXPECT_GE(message->height(), message->heightForWidth(message->width())) << name;
            // Guards the check above: a message that still fitted on one line would pass it
            // without ever having wrapped.
            EXPECT_GE(message->heightForWidth(message->width()),
                      2 * message->fontMetrics().height())
                << name << " should need several lines at this width";
        }
        for (const char* name : kFields) {
            QWidget* field = h.field<QWidget>(name);
            // The room for the messages must come from a taller window and not from the fields,
            // which keep at least their preferred height.
            EXPECT_GE(field->height(), field->sizeHint().height()) << name << " is squeezed";
        }
        EXPECT_GE(h.window().height(),
                  h.window().layout()->totalHeightForWidth(h.window().width()));
    }
    QApplication::setFont(previous);
}

TEST(PaneMessages, TheWindowGrowsByWhatAMessageNeedsAndNoMore) {
    PaneHarness h;
    h.load();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.window()));
    const int before = h.window().height();
    QTest::mouseClick(h.field<QToolButton>("lockButton"), Qt::LeftButton);
    ASSERT_TRUE(h.authority.answer(Outcome::NotAuthorized));
    QTest::qWait(50);
    // The layout's own answer for the present width is the yardstick. If the window was 500 high
    // and the layout now needs 540, both the minimum and the actual height must be exactly 540.
    const int needed = h.window().layout()->totalHeightForWidth(h.window().width());
    EXPECT_GT(needed, before);
    EXPECT_EQ(h.window().minimumHeight(), needed);
    EXPECT_EQ(h.window().height(), needed);
}

QPalette darkPalette() {
    // This constructor takes the button colour and the window colour and derives the remaining
    // roles from them. The three roles set below are then replaced with explicit values.
    QPalette palette(QColor(0x29, 0x2c, 0x30), QColor(0x20, 0x23, 0x26));
    palette.setColor(QPalette::WindowText, QColor(0xfc, 0xfc, 0xfc));
    palette.setColor(QPalette::Text, QColor(0xfc, 0xfc, 0xfc));
    palette.setColor(QPalette::Base, QColor(0x14, 0x16, 0x18));
    return palette;
}

// The colour of most pixels, and of the pixel that stands out most from it.
std::pair<QColor, QColor> groundAndInk(const QImage& image) {
    // Counts the pixels of each colour. The image needs at least one pixel, because the most
    // frequent entry is read without a check for an empty map.
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            ++counts[image.pixel(x, y)];
        }
    }
    const QColor ground =
        QColor(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                   return a.second < b.second;
               })->first);
    // Starting from the ground means that an image of a single colour returns that colour twice.
    // Smoothed edges of letters are blends with the ground, so the strongest contrast comes from
    // the solid part of a stroke.
    QColor ink = ground;
    for (const auto& [rgb, count] : counts) {
        if (MessageFrame::contrastRatio(QColor(rgb), ground) >
            MessageFrame::contrastRatio(ink, ground)) {
            ink = QColor(rgb);
        }
    }
    return {ground, ink};
}

class MessageContrast : public ::testing::TestWithParam<bool> {};

TEST_P(MessageContrast, TextAndSignAreReadableInTheTheme) {
    const bool dark = GetParam();
    // QStyleFactory::create() hands the style to the caller, hence the owning pointer.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette palette = dark ? darkPalette() : fusion->standardPalette();
    const MessageFrame::Colours colours = MessageFrame::errorColours(palette);
    // 4.5 to 1 is the minimum contrast WCAG sets at level AA for normal text. The text is measured
    // against the message's own background, the accent against the window around it.
    EXPECT_GE(MessageFrame::contrastRatio(colours.text, colours.background), 4.5);
    EXPECT_GE(MessageFrame::contrastRatio(colours.accent, palette.color(QPalette::Window)), 4.5);
    // A visible tint, not just the window colour.
    EXPECT_NE(colours.background, palette.color(QPalette::Window));

    // What is drawn: the text's pixels against the frame's ground.
    MessageFrame frame;
    frame.setPalette(palette);
    frame.setText(QStringLiteral("The settings could not be saved: Permission denied"));
    // The frame is never shown and has no layout to size it, so it gets its preferred size by
    // hand. grab() then draws it off screen.
    frame.resize(frame.sizeHint());
    QImage text = frame.grab().toImage();
    // Only the text area: the sign and the frame's border are further left and outside.
    text = text.copy(frame.contentsRect());
    const auto [ground, ink] = groundAndInk(text);
    // Ties the drawing to the numbers checked above: the most frequent pixel must be exactly the
    // announced background. Without this the contrast could be measured on some other colour.
    EXPECT_EQ(ground.rgb(), colours.background.rgb());
    EXPECT_GE(MessageFrame::contrastRatio(ink, ground), 4.5)
        << ink.name().toStdString() << " on " << ground.name().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Themes, MessageContrast, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

TEST(PaneLockTexts, AreGermanInTheGermanWindow) {
    // Has to come before the harness, which loads its translations for the language in force at
    // that time.
    InLanguage german(QLocale(QLocale::German, QLocale::Germany));
    PaneHarness h;
    h.load();
    QLabel* lockText = h.label("lockText");
    EXPECT_EQ(lockText->text(),
              QStringLiteral("&Klicken Sie auf das Schloss, um Änderungen vorzunehmen."));
    QToolButton* lockButton = h.field<QToolButton>("lockButton");
    QTest::mouseClick(lockButton, Qt::LeftButton);
    // Checked before any answer is given, so this is the text shown while the request is still
    // open.
    EXPECT_EQ(lockText->text(), QStringLiteral("Warten auf die Legitimation…"));
    ASSERT_TRUE(h.authority.answer(Outcome::NotAuthorized));
    EXPECT_EQ(h.messageText("lockProblem"),
              QStringLiteral("Das Schloss bleibt verschlossen: Die Legitimation wurde verweigert "
                             "oder abgebrochen."));
    QTest::mouseClick(lockButton, Qt::LeftButton);
    // For this outcome the reason that comes with the answer is appended to the fixed sentence.
    // The refusal above has a sentence of its own and was given no reason.
    ASSERT_TRUE(h.authority.answer(Outcome::Unavailable, QStringLiteral("(Grund)")));
    EXPECT_EQ(h.messageText("lockProblem"),
              QStringLiteral("Das Schloss bleibt verschlossen. (Grund)"));
    // Unlocking still works after two failed attempts, and the label then offers to lock again.
    h.unlock();
    EXPECT_EQ(lockText->text(),
              QStringLiteral("&Klicken Sie auf das Schloss, um weitere Änderungen zu verhindern."));
    EXPECT_EQ(accessibleName(lockButton), QStringLiteral("Administratorschloss"));
    // The description follows the label's current text but without the ampersand, which a screen
    // reader should not read out.
    EXPECT_EQ(accessibleDescription(lockButton), withoutMnemonic(lockText->text()));
}

class FolderChooserStart : public ::testing::Test {
protected:
    // Types the text, clicks the chooser button and returns the folder the dialog opened at. This
    // relies on the click returning while the dialog is open, so the dialog is found as a child of
    // the window.
    QString openedAt(const QString& fieldText) {
        h.load();
        h.unlock();
        h.type("bplScriptsDir", fieldText);
        QTest::mouseClick(h.button("selectScriptsDir"), Qt::LeftButton);
        auto* dialog = h.window().findChild<QFileDialog*>();
        if (dialog == nullptr) {
            // The fatal assertions of GoogleTest work only in functions returning void, so the
            // failure is recorded and an empty string returned.
            ADD_FAILURE() << "no folder chooser";
            return QString();
        }
        const QString folder = dialog->directory().absolutePath();
        dialog->reject();
        return folder;
    }
    // Declared before the harness, so the temporary folder is removed only after the window that
    // may point into it is gone.
    QTemporaryDir root;
    PaneHarness h;
};

TEST_F(FolderChooserStart, OpensAtTheFolderInTheField) {
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("scripts/lights")));
    EXPECT_EQ(openedAt(root.path() + QStringLiteral("/scripts/lights")),
              root.path() + QStringLiteral("/scripts/lights"));
}

TEST_F(FolderChooserStart, OpensAtTheNearestFolderThatExists) {
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("scripts")));
    // Neither "not" nor "yet" exists, so the search has to climb two levels to reach "scripts".
    EXPECT_EQ(openedAt(root.path() + QStringLiteral("/scripts/not/yet")),
              root.path() + QStringLiteral("/scripts"));
}

TEST_F(FolderChooserStart, ReadsATildeAsTheHomeFolderAndOpensThereForNothingUsable) {
    EXPECT_EQ(openedAt(QStringLiteral("~")), QDir::homePath());
    // The first dialog was rejected but may still be a child of the window, where the next search
    // could find it instead of the new one. Deleting a null pointer does nothing, so no check is
    // needed.
    QFileDialog* stale = h.window().findChild<QFileDialog*>();
    delete stale;
    EXPECT_EQ(openedAt(QStringLiteral("relative/folder")), QDir::homePath());
}

}  // namespace
}  // namespace pellora::testing
