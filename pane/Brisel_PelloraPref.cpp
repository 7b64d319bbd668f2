/*
 * Runs the preference pane: a settings page behind a lock, a page of runs, and the conversation
 * with the service. An edit travels from its field through a setEntered method and its signal to
 * observeValueForKeyPath, which shows the check and decides whether a start is allowed. The start
 * button goes through toggleStatus to setServerStatus, which saves and posts a message; the answer
 * comes back through receivedNotification, which updates the display and calls setServerStatus
 * again. savedValues_ holds the settings last stored, the measure for unsaved edits.
 * createMainView has to run before mainViewDidLoad, which fills the widgets it made.
 */
#include "pane/Brisel_PelloraPref.h"

#include "common/ControlWords.h"
#include "common/EntryReading.h"
#include "common/SettingsKeys.h"
#include "pane/RunsPage.h"
#include "pane/StatusDisplay.h"
#include "pane/Validation.h"
#include "panehost/MessageFrame.h"
#include "platform/DomainStore.h"
#include "platform/HostAddresses.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "ui_Brisel_PelloraPref.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QMap>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace pellora::pane {

namespace {

// The polkit action that stands for the administrator right of the lock.
const QString kUnlockAction = QStringLiteral("de.brisel.pellora.prefpane.unlock");
const QString kTranslations = QStringLiteral(":/pellora-pane/i18n");
// The hue of errors in KDE's Breeze colours, for the reasons under the fields.
const QColor kErrorHue(0xda, 0x44, 0x53);

// Widths of the fields, in characters of the field's font: enough for what each holds.
constexpr int kPortFieldCharacters = 8;
constexpr int kAddressFieldCharacters = 18;
constexpr int kKeyFieldCharacters = 32;
constexpr int kFolderFieldCharacters = 30;
constexpr int kLimitFieldCharacters = 16;

// A line edit's size hint is 17 times the width of "x" plus its frame and margins, so taking the
// 17 away leaves the frame. With a hint of 160 and an "x" of 8 the frame is 24; a port field of 8
// characters with a "0" of 9 then gets 72 + 24 = 96. The floor of 8 pixels serves styles whose
// hint comes out smaller.
int widthForCharacters(const QLineEdit* field, int characters) {
    // The frame and the margins of a line edit, as its own size hint counts them.
    const int frame =
        field->sizeHint().width() - field->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 17;
    return field->fontMetrics().horizontalAdvance(QLatin1Char('0')) * characters +
           std::max(frame, 8);
}

// Where the folder chooser opens: the folder in the field, or the nearest folder above it
// that exists; the home folder when the field names nothing that exists.
QString startFolder(const QString& fieldText) {
    QString path = fieldText.trimmed();
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) {
        path = QDir::homePath() + path.mid(1);
    }
    // A form such as "~name" was not expanded above, so it counts as relative and leads to the
    // home folder.
    if (path.isEmpty() || QDir::isRelativePath(path)) {
        return QDir::homePath();
    }
    // Without cleaning, a trailing "/" would cost one round that only removes it. A path to a file
    // ends at the folder that holds it, and the root stops the climb.
    QFileInfo folder(QDir::cleanPath(path));
    while (!folder.isDir() && !folder.isRoot()) {
        folder.setFile(folder.absolutePath());
    }
    return folder.isDir() ? folder.absoluteFilePath() : QDir::homePath();
}

QString withoutMnemonic(QString text) {
    return text.remove(QLatin1Char('&'));
}

// The folder as the service reads it: a leading "~" is the home folder.
QString expandedFolder(const QString& folder) {
    if (folder == QLatin1String("~") || folder.startsWith(QLatin1String("~/"))) {
        return QDir::homePath() + folder.mid(1);
    }
    return folder;
}

}  // namespace

Brisel_PelloraPref::Brisel_PelloraPref(const panehost::PaneFacilities& facilities)
    : facilities_(facilities),
      ui_(std::make_unique<Ui::Brisel_PelloraPref>()),
      presence_(facilities, *this) {
    // The pane's texts come from its own translations; English when the language has none.
    if (translator_.load(QLocale(), QStringLiteral("pellora-pane"), QStringLiteral("_"),
                         kTranslations) ||
        translator_.load(QStringLiteral("pellora-pane_en"), kTranslations)) {
        // Installed before createMainView fetches its texts: a text already set on a widget does
        // not change when a translator arrives later.
        QCoreApplication::installTranslator(&translator_);
    }
}

Brisel_PelloraPref::~Brisel_PelloraPref() {
    // The application holds a plain pointer to the translator, which is a member of the pane. If
    // no translation was loaded, nothing was installed and this changes nothing.
    QCoreApplication::removeTranslator(&translator_);
}

// Builds the widgets and their connections but loads no values; mainViewDidLoad does that. setupUi
// comes early because the code after it reaches into the widgets it creates.
QWidget* Brisel_PelloraPref::createMainView(QWidget* parent) {
    // Two tabs: the settings, behind the lock, and the runs, which anyone may look at.
    auto* view = new QWidget(parent);
    view->setObjectName(QStringLiteral("paneView"));
    auto* tabs = new QTabWidget(view);
    tabs->setObjectName(QStringLiteral("paneTabs"));
    tabs->setDocumentMode(true);
    auto* settingsPage = new QWidget(tabs);
    ui_->setupUi(settingsPage);
    // The page gets a function instead of a path, so a call gives the folder saved at that moment,
    // not one typed and not yet saved.
    runsPage_ = new RunsPage(
        facilities_.runs, [this] { return expandedFolder(savedValues_.scriptsLocation); }, tabs);
    runsPage_->setObjectName(QStringLiteral("runsPage"));
    tabs->addTab(settingsPage, localizedString(QStringLiteral("tab_Settings")));
    tabs->addTab(runsPage_, localizedString(QStringLiteral("tab_Runs")));
    auto* viewLayout = new QVBoxLayout(view);
    viewLayout->setContentsMargins(0, 0, 0, 0);
    viewLayout->addWidget(tabs);
    ui_->bplVersion->setText(qtTrId("label_Version").arg(QStringLiteral(PELLORA_VERSION)));
    authView_ = new panehost::AuthorizationView(facilities_.authority, *this, view);
    authView_->setObjectName(QStringLiteral("authView"));
    authView_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    ui_->footerLayout->insertWidget(0, authView_, 1);
    status_ =
        std::make_unique<StatusDisplay>(ui_->bplStatusIcon, ui_->bplStatusLabel, ui_->bcvStatusIcon,
                                        ui_->bcvStatusLabel, ui_->serviceBusy);

    retryButton_ = ui_->serviceProblem->addButton(localizedString(QStringLiteral("button_Retry")));
    retryButton_->setObjectName(QStringLiteral("retryService"));
    // Hidden until showServiceProblem meets a problem that a new start of the service may end.
    retryButton_->hide();
    connect(retryButton_, &QPushButton::clicked, this, [this] { presence_.startService(); });
    ui_->saveFailure->setDismissible(true);
    // Dismissing the message empties the list as well; otherwise the old reasons would return when
    // setServerStatus appends to it and shows it again.
    connect(ui_->saveFailure, &panehost::MessageFrame::dismissed, this,
            [this] { saveProblems_.clear(); });

    // User edits set the entered values; loading the stored values into the fields does not.
    connect(ui_->bplPort, &QLineEdit::textEdited, this,
            [this](const QString& text) { setEnteredBplPort(text); });
    connect(ui_->bcvHost, &QLineEdit::textEdited, this,
            [this](const QString& text) { setEnteredBcvHost(text); });
    connect(ui_->bcvPort, &QLineEdit::textEdited, this,
            [this](const QString& text) { setEnteredBcvPort(text); });
    // Only valid entries allow a start, and only while the lock is open.
    connect(this, &Brisel_PelloraPref::serverMayStartChanged, ui_->toggleStartStop,
            [this](const QVariant& value) {
                // An invalid value means that the lock is closed, and it disables the button just
                // as false does.
                ui_->toggleStartStop->setEnabled(value.isValid() && value.toBool());
            });
    connect(ui_->toggleStartStop, &QPushButton::clicked, this, [this] { toggleStatus(); });
    connect(ui_->selectScriptsDir, &QPushButton::clicked, this, [this] { selectScriptsDir(); });

    // A field keeps its width while its failure indicator comes and goes.
    for (QLabel* indicator : {ui_->bplPortFailure, ui_->bcvHostFailure, ui_->bcvPortFailure}) {
        QSizePolicy policy = indicator->sizePolicy();
        // By default a hidden widget gives up its place in the layout, and the field beside it
        // would move.
        policy.setRetainSizeWhenHidden(true);
        indicator->setSizePolicy(policy);
    }
    // Locked until the lock is opened.
    setEnabled(false);
    fitFieldsToFont();
    paintProblemTexts();
    // Installed last, so that events sent to the view during its construction do not reach the
    // filter; the two calls above do its work for the first time.
    view->installEventFilter(this);
    return view;
}

bool Brisel_PelloraPref::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mainView()) {
        switch (event->type()) {
            case QEvent::FontChange:
            case QEvent::StyleChange:
            case QEvent::Polish:
                fitFieldsToFont();
                break;
            case QEvent::PaletteChange:
                // This changes the palettes of the labels, not that of the view, so it does not
                // set off the same event again.
                paintProblemTexts();
                if (status_) {
                    status_->refresh();
                }
                break;
            default:
                break;
        }
    }
    // The events are watched, not consumed: the base class gets each of them, handled above or
    // not.
    return PreferencePane::eventFilter(watched, event);
}

// Each field is as wide as what it holds in the current font, so that a wide window does not
// stretch a port across it and a large font does not cut a path short. The fields of both
// groups start at the same place: in each group the label column is as wide as the widest
// label of either, the labels aligned as the style aligns form labels.
void Brisel_PelloraPref::fitFieldsToFont() {
    for (const auto& [field, characters] :
         {std::pair<QLineEdit*, int>{ui_->bplPort, kPortFieldCharacters},
          {ui_->bcvPort, kPortFieldCharacters},
          {ui_->bcvHost, kAddressFieldCharacters},
          {ui_->bcvKey, kKeyFieldCharacters}}) {
        // A maximum, so these fields may shrink but do not grow with the window. The scripts
        // folder below gets a minimum instead, since a path can use the extra width.
        field->setMaximumWidth(widthForCharacters(field, characters));
    }
    ui_->bplScriptsDir->setMinimumWidth(
        widthForCharacters(ui_->bplScriptsDir, kFolderFieldCharacters));
    // mainView() can still be null on the first call, which comes from within createMainView; a
    // label's style serves then.
    const auto labelAlignment = static_cast<Qt::Alignment>(
        mainView() != nullptr
            ? mainView()->style()->styleHint(QStyle::SH_FormLayoutLabelAlignment)
            : ui_->bplPortLabel->style()->styleHint(QStyle::SH_FormLayoutLabelAlignment));
    int labelWidth = 0;
    for (QLabel* label : {ui_->bplPortLabel, ui_->bplScriptsDirLabel, ui_->bplMaxRunsPerScriptLabel,
                          ui_->bplMaxQueuedPerScriptLabel, ui_->bplRunTimeLimitLabel,
                          ui_->bcvHostLabel, ui_->bcvPortLabel, ui_->bcvKeyLabel}) {
        // Takes the horizontal part from the style and replaces the vertical part, so that labels
        // stay centred beside taller fields.
        label->setAlignment((labelAlignment & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter);
        labelWidth = std::max(labelWidth, label->sizeHint().width());
    }
    // The third column holds the widest of the folder button and the failure indicators in all
    // three grids, so that the fields end at the same place as well.
    int trailingWidth = ui_->selectScriptsDir->sizeHint().width();
    for (const QLabel* indicator :
         {ui_->bplPortFailure, ui_->bcvHostFailure, ui_->bcvPortFailure}) {
        trailingWidth = std::max(trailingWidth, indicator->sizeHint().width());
    }
    for (QGridLayout* grid : {ui_->listenerLayout, ui_->scriptsLayout, ui_->corvaneLayout}) {
        grid->setColumnMinimumWidth(0, labelWidth);
        grid->setColumnMinimumWidth(2, trailingWidth);
    }
    // A limit is a number of a few digits, with its unit.
    for (QSpinBox* limit :
         {ui_->bplMaxRunsPerScript, ui_->bplMaxQueuedPerScript, ui_->bplRunTimeLimit}) {
        // The width is 16 digits, but not less than the box needs for itself: with a "0" of 9
        // pixels that is 144, unless the minimum size hint is larger.
        limit->setMaximumWidth(std::max(
            limit->minimumSizeHint().width(),
            limit->fontMetrics().horizontalAdvance(QLatin1Char('0')) * kLimitFieldCharacters));
        ui_->scriptsLayout->setAlignment(limit, Qt::AlignLeft | Qt::AlignVCenter);
    }
    for (QWidget* field :
         {static_cast<QWidget*>(ui_->bplPort), static_cast<QWidget*>(ui_->bcvHost),
          static_cast<QWidget*>(ui_->bcvPort), static_cast<QWidget*>(ui_->bcvKey)}) {
        // A layout sets the alignment only of a widget it holds itself, so the listener's port has
        // to go to its own grid and the other three to the Corvane's.
        QGridLayout* grid = field == ui_->bplPort ? ui_->listenerLayout : ui_->corvaneLayout;
        grid->setAlignment(field, Qt::AlignLeft | Qt::AlignVCenter);
    }
}

// The reasons under the fields read as errors, at the contrast of normal text.
void Brisel_PelloraPref::paintProblemTexts() {
    for (QLabel* problem : {ui_->bplPortProblem, ui_->bcvHostProblem, ui_->bcvPortProblem}) {
        QPalette palette = problem->palette();
        const bool isNote = problem->property("note").toBool();
        // A note takes its colour from the parent, because the label's own palette may still hold
        // the error colour set here before. Errors are mixed against the label's background to
        // reach the minimum contrast. The "note" property comes from showCheck.
        palette.setColor(
            QPalette::WindowText,
            isNote ? problem->parentWidget()->palette().color(QPalette::WindowText)
                   : panehost::MessageFrame::readableOn(palette.color(QPalette::Window), kErrorHue,
                                                        panehost::MessageFrame::kMinimumContrast));
        problem->setPalette(palette);
    }
}

void Brisel_PelloraPref::mainViewDidLoad() {
    // Each entered value reports its change under a key path, and observeValueForKeyPath does the
    // checking for the three of them in one place.
    connect(this, &Brisel_PelloraPref::enteredBplPortChanged, this, [this](const QVariant& v) {
        observeValueForKeyPath(QStringLiteral("enteredBplPort"), v);
    });
    connect(this, &Brisel_PelloraPref::enteredBcvHostChanged, this, [this](const QVariant& v) {
        observeValueForKeyPath(QStringLiteral("enteredBcvHost"), v);
    });
    connect(this, &Brisel_PelloraPref::enteredBcvPortChanged, this, [this](const QVariant& v) {
        observeValueForKeyPath(QStringLiteral("enteredBcvPort"), v);
    });

    // The center may outlive the pane: the observation ends with the pane.
    serverMessages_ = facilities_.notifications.addObserver(
        words::kServerSender,
        [this](const platform::Notification& notification) { receivedNotification(notification); });

    authView_->setRight(kUnlockAction);
    authView_->updateStatus();

    savedValues_ = loadPaneValues(facilities_.domains, facilities_.credentials);
    showValues(savedValues_);
    // Stored values are checked too: a hand-edited domain shows its faults before anything
    // is unlocked.
    showAllChecks();

    // Asked after the observer is registered and the stored values are shown, since the answer can
    // lead setServerStatus to save what the fields hold.
    sendNotification(words::kGetListenerStatus);
    presence_.begin();
    runsPage_->begin();
}

// Answers Now when the settings are stored. Otherwise it opens a dialog and answers Later, and the
// dialog's buttons give the final answer through replyToShouldUnselect.
Brisel_PelloraPref::UnselectReply Brisel_PelloraPref::shouldUnselect() {
    // Drops a mark left by an earlier departure that was allowed but not carried out; willUnselect
    // would otherwise skip its save.
    departureSettled_ = false;
    if (!entriesValid()) {
        QStringList reasons;
        for (const auto& [entry, label] :
             {std::pair<Entry, QLabel*>{Entry::BplPort, ui_->bplPortLabel},
              {Entry::BcvHost, ui_->bcvHostLabel},
              {Entry::BcvPort, ui_->bcvPortLabel}}) {
            if (const std::optional<QString> problem = problemOf(entry)) {
                reasons.append(withoutMnemonic(label->text()) + u' ' + *problem);
            }
        }
        askBeforeLeaving(localizedString(QStringLiteral("message_InvalidOnLeaving")), reasons);
        return UnselectReply::Later;
    }
    // What counts is the settings domain: if just the gateway key could not be stored,
    // savePreferences shows that and still returns true.
    if (savePreferences(currentServerStatus())) {
        departureSettled_ = true;
        return UnselectReply::Now;
    }
    askBeforeLeaving(localizedString(QStringLiteral("message_NotSavedOnLeaving")), saveProblems_);
    return UnselectReply::Later;
}

// Opens the dialog and returns at once; the person's choice arrives later in the handler of
// finished.
void Brisel_PelloraPref::askBeforeLeaving(const QString& text, const QStringList& details) {
    auto* dialog =
        new QMessageBox(QMessageBox::Warning, localizedString(QStringLiteral("title_NotSaved")),
                        text, QMessageBox::NoButton, mainView()->window());
    dialog->setObjectName(QStringLiteral("leaveDialog"));
    dialog->setInformativeText(details.join(u'\n'));
    QPushButton* goBack = dialog->addButton(localizedString(QStringLiteral("button_GoBack")),
                                            QMessageBox::RejectRole);
    goBack->setObjectName(QStringLiteral("goBack"));
    QPushButton* discard = dialog->addButton(
        localizedString(QStringLiteral("button_DiscardChanges")), QMessageBox::DestructiveRole);
    discard->setObjectName(QStringLiteral("discardChanges"));
    dialog->setDefaultButton(goBack);
    // Escape and closing the window count as going back, so unsaved entries are given up only by
    // pressing the discard button.
    dialog->setEscapeButton(goBack);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QMessageBox::finished, this, [this, dialog, discard] {
        if (dialog->clickedButton() == discard) {
            // Comes before the reply, because the host may go on to willUnselect from within it
            // and the mark has to be set by then.
            leaveWithoutSaving();
            replyToShouldUnselect(true);
            return;
        }
        replyToShouldUnselect(false);
        // Back where the first fault is.
        for (const Entry entry : {Entry::BplPort, Entry::BcvHost, Entry::BcvPort}) {
            // After a failed save of valid entries no field has a problem, and the focus stays
            // where it is.
            if (problemOf(entry)) {
                fieldOf(entry)->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    });
    dialog->open();
}

void Brisel_PelloraPref::leaveWithoutSaving() {
    // Taken before showValues overwrites the fields with the saved values.
    const PaneValues lost = shownValues();
    // What is lost is logged; the gateway key never is.
    facilities_.log.write(
        QStringLiteral("Leaving the pane with settings that could not be saved: BPL_Port %1, "
                       "BPL_ScriptsLocation %2, BCV_Host %3, BCV_Port %4.")
            .arg(lost.bplPort, lost.scriptsLocation, lost.bcvHost, lost.bcvPort));
    showValues(savedValues_);
    showAllChecks();
    // Tells willUnselect that this departure needs no further save.
    departureSettled_ = true;
}

void Brisel_PelloraPref::willUnselect() {
    // Reads the mark and clears it in one step, so that it holds for a single departure.
    if (std::exchange(departureSettled_, false)) {
        return;
    }
    // A host that did not ask first: the settings are saved if they can be, and what cannot
    // be saved is logged.
    if (!savePreferences(currentServerStatus())) {
        const PaneValues lost = shownValues();
        facilities_.log.write(
            QStringLiteral("Leaving the pane with settings that could not be saved: BPL_Port %1, "
                           "BPL_ScriptsLocation %2, BCV_Host %3, BCV_Port %4.")
                .arg(lost.bplPort, lost.scriptsLocation, lost.bcvHost, lost.bcvPort));
    }
}

void Brisel_PelloraPref::didUnselect() {}

bool Brisel_PelloraPref::paneIsUnlocked() const {
    return authView_->isUnlocked();
}

void Brisel_PelloraPref::setEnabled(bool enabled) {
    // Callers may ask for editing without looking at the lock: with the lock closed the request is
    // dropped, and authorizationViewDidAuthorize sets the fields when it opens. Disabling works in
    // either state.
    if (enabled && !paneIsUnlocked()) {
        return;
    }
    ui_->selectScriptsDir->setEnabled(enabled);
    // Fields become read-only instead of disabled, so their text can still be selected and copied.
    for (QLineEdit* field :
         {static_cast<QLineEdit*>(ui_->bplPort), static_cast<QLineEdit*>(ui_->bplScriptsDir),
          ui_->bcvHost, ui_->bcvPort, ui_->bcvKey}) {
        field->setReadOnly(!enabled);
    }
    ui_->bplAcceptLocalTcp->setReadOnly(!enabled);
    ui_->bplNotifyScriptFailures->setReadOnly(!enabled);
    for (QSpinBox* limit :
         {ui_->bplMaxRunsPerScript, ui_->bplMaxQueuedPerScript, ui_->bplRunTimeLimit}) {
        limit->setReadOnly(!enabled);
    }
}

void Brisel_PelloraPref::authorizationViewDidAuthorize(panehost::AuthorizationView&) {
    // An open lock is not enough for editing: while a start or stop is under way or the listener
    // runs, the fields stay read-only and the button is what the lock frees.
    setEnabled(currentServerStatus_ == ServerStatus::Stopped);
    setServerMayStart(allIndicatorsHidden());
}

void Brisel_PelloraPref::authorizationViewDidDeauthorize(panehost::AuthorizationView&) {
    setEnabled(false);
    // What was typed and not saved goes: the lock keeps what is stored.
    if (shownValues() != savedValues_) {
        showValues(savedValues_);
        // Setting a field's text in code does not emit textEdited, so the checks have to be run by
        // hand or the old faults would stay on display.
        showAllChecks();
    }
    // Invalid rather than false: there is no answer while the lock is closed.
    setServerMayStart(QVariant());
}

// Emits even when the value is the same as before, so the check runs again whenever this is
// called. The two setters below do the same.
void Brisel_PelloraPref::setEnteredBplPort(const QVariant& value) {
    enteredBplPort_ = value;
    emit enteredBplPortChanged(value);
}

void Brisel_PelloraPref::setEnteredBcvHost(const QVariant& value) {
    enteredBcvHost_ = value;
    emit enteredBcvHostChanged(value);
}

void Brisel_PelloraPref::setEnteredBcvPort(const QVariant& value) {
    enteredBcvPort_ = value;
    emit enteredBcvPortChanged(value);
}

void Brisel_PelloraPref::setServerMayStart(const QVariant& value) {
    serverMayStart_ = value;
    emit serverMayStartChanged(value);
}

// isHidden tells whether the indicator itself was hidden. A test for visibility would find no
// indicator while the pane or its tab is out of sight, and a faulty entry would pass.
bool Brisel_PelloraPref::allIndicatorsHidden() const {
    return ui_->bplPortFailure->isHidden() && ui_->bcvHostFailure->isHidden() &&
           ui_->bcvPortFailure->isHidden();
}

void Brisel_PelloraPref::observeValueForKeyPath(const QString& keyPath, const QVariant& newValue) {
    // The new value the notification carries is what is tested.
    const QString text = newValue.isValid() ? newValue.toString() : QString();
    if (keyPath == QLatin1String("enteredBplPort")) {
        showCheck(Entry::BplPort, problemOf(Entry::BplPort, text));
    } else if (keyPath == QLatin1String("enteredBcvHost")) {
        showCheck(Entry::BcvHost, newValue.isValid()
                                      ? problemOf(Entry::BcvHost, text)
                                      : localizedString(QStringLiteral("failure_Host")));
    } else if (keyPath == QLatin1String("enteredBcvPort")) {
        showCheck(Entry::BcvPort, problemOf(Entry::BcvPort, text));
        // The note on a local address names the port.
        if (ui_->bcvHostFailure->isHidden()) {
            // With no problem given, showCheck builds the note again and so picks up the new port.
            // If the host has a fault, its reason stays as it is.
            showCheck(Entry::BcvHost, std::nullopt);
        }
    }
    // One entry was checked, but the start depends on all three, whose last results the indicators
    // keep.
    setServerMayStart(allIndicatorsHidden());
}

std::optional<QString> Brisel_PelloraPref::problemOf(Entry entry, const QString& text) const {
    // The host is tested as text, a port as the integer readInteger makes of it, so what that
    // reading ignores does not count as a fault.
    const bool valid = entry == Entry::BcvHost
                           ? isCanonical(QVariant(text))
                           : isCanonical(QVariant::fromValue(readInteger(text)));
    if (valid) {
        return std::nullopt;
    }
    return localizedString(entry == Entry::BcvHost ? QStringLiteral("failure_Host")
                                                   : QStringLiteral("failure_Port"));
}

QLineEdit* Brisel_PelloraPref::fieldOf(Entry entry) const {
    switch (entry) {
        case Entry::BplPort:
            return ui_->bplPort;
        case Entry::BcvHost:
            return ui_->bcvHost;
        case Entry::BcvPort:
            // Leaves the switch for the return below it, which also gives the function a result on
            // every path.
            break;
    }
    return ui_->bcvPort;
}

std::optional<QString> Brisel_PelloraPref::problemOf(Entry entry) const {
    // Tests what the field holds now, while the overload above tests a text handed to it, such as
    // the value a change signal carries.
    return problemOf(entry, fieldOf(entry)->text());
}

bool Brisel_PelloraPref::entriesValid() const {
    return !problemOf(Entry::BplPort) && !problemOf(Entry::BcvHost) && !problemOf(Entry::BcvPort);
}

// Keeps the indicator, the line under the field and the accessible description in step for one
// entry. The indicator is more than display: allIndicatorsHidden reads it to decide on a start.
// This method does not pass that decision on; its callers do where it is needed.
void Brisel_PelloraPref::showCheck(Entry entry, const std::optional<QString>& problem) {
    QLineEdit* field = fieldOf(entry);
    QLabel* indicator = nullptr;
    QLabel* text = nullptr;
    switch (entry) {
        case Entry::BplPort:
            indicator = ui_->bplPortFailure;
            text = ui_->bplPortProblem;
            break;
        case Entry::BcvHost:
            indicator = ui_->bcvHostFailure;
            text = ui_->bcvHostProblem;
            break;
        case Entry::BcvPort:
            indicator = ui_->bcvPortFailure;
            text = ui_->bcvPortProblem;
            break;
    }
    indicator->setHidden(!problem.has_value());
    QString said = problem.value_or(QString());
    bool isNote = false;
    // A key sent to an address of this computer goes to whichever program listens there.
    if (!problem && entry == Entry::BcvHost &&
        facilities_.addresses.isOwnAddress(entry::canonicalHost(field->text()))) {
        // The host is valid here, so the indicator stays hidden and the note does not stand in the
        // way of a start.
        said = localizedString(QStringLiteral("note_LocalCorvane"))
                   .arg(readInteger(ui_->bcvPort->text()));
        isNote = true;
    }
    // Repaints only when the text turns from reason to note or back. A label without the property
    // reads as false, which is a reason.
    if (text->property("note").toBool() != isNote) {
        text->setProperty("note", isNote);
        paintProblemTexts();
    }
    text->setText(said);
    text->setVisible(!said.isEmpty());
    // An empty text removes the description of an earlier fault, so that a screen reader does not
    // go on reading it.
    field->setAccessibleDescription(said);
}

void Brisel_PelloraPref::showAllChecks() {
    for (const Entry entry : {Entry::BplPort, Entry::BcvHost, Entry::BcvPort}) {
        showCheck(entry, problemOf(entry));
    }
}

bool Brisel_PelloraPref::isCanonical(const QVariant& value) const {
    // The namespace is needed: a plain isCanonical would find this method and call itself without
    // end. The same holds for the four methods below.
    return pane::isCanonical(value);
}

bool Brisel_PelloraPref::isNumeric(const QString& text) const {
    return pane::isNumeric(text);
}

QString Brisel_PelloraPref::trimString(const QString& text) const {
    return pane::trimString(text);
}

bool Brisel_PelloraPref::ipAddressIsProper(const QString& text) const {
    return pane::ipAddressIsProper(text);
}

bool Brisel_PelloraPref::portIsProper(int port) const {
    return pane::portIsProper(port);
}

bool Brisel_PelloraPref::checkIfStartAllowed() {
    const bool hostProper = ipAddressIsProper(ui_->bcvHost->text());
    ui_->bcvHostFailure->setHidden(hostProper);
    const bool bcvPortProper = portIsProper(readInteger(ui_->bcvPort->text()));
    ui_->bcvPortFailure->setHidden(bcvPortProper);
    const bool bplPortProper = portIsProper(readInteger(ui_->bplPort->text()));
    ui_->bplPortFailure->setHidden(bplPortProper);
    const bool allowed = hostProper && bcvPortProper && bplPortProper;
    ui_->toggleStartStop->setEnabled(allowed);
    return allowed;
}

// Gives the texts as typed, not trimmed or converted. The values fill PaneValues by position, so
// their order has to follow its members; two neighbouring texts swapped here would still compile.
PaneValues Brisel_PelloraPref::shownValues() const {
    return PaneValues{ui_->bplPort->text(),
                      ui_->bplScriptsDir->text(),
                      ui_->bcvHost->text(),
                      ui_->bcvPort->text(),
                      ui_->bcvKey->text(),
                      ui_->bplAcceptLocalTcp->isChecked(),
                      ui_->bplNotifyScriptFailures->isChecked(),
                      ui_->bplMaxRunsPerScript->value(),
                      ui_->bplMaxQueuedPerScript->value(),
                      ui_->bplRunTimeLimit->value()};
}

// Counterpart of shownValues: a field added to one belongs in the other, or the comparison with
// savedValues_ goes wrong. No checks run from here, because setText does not emit textEdited;
// callers follow with showAllChecks.
void Brisel_PelloraPref::showValues(const PaneValues& values) {
    ui_->bplPort->setText(values.bplPort);
    ui_->bplScriptsDir->setText(values.scriptsLocation);
    ui_->bplAcceptLocalTcp->setChecked(values.acceptLocalTcp);
    ui_->bplNotifyScriptFailures->setChecked(values.notifyScriptFailures);
    ui_->bplMaxRunsPerScript->setValue(values.maxRunsPerScript);
    ui_->bplMaxQueuedPerScript->setValue(values.maxQueuedPerScript);
    ui_->bplRunTimeLimit->setValue(values.runTimeLimit);
    ui_->bcvHost->setText(values.bcvHost);
    ui_->bcvPort->setText(values.bcvPort);
    ui_->bcvKey->setText(values.gatewayKey);
}

// Returns whether the settings domain was written. A status other than 0 is stored as the wish to
// run at start, which is why a stop saves as well. The state of the lock is passed along with the
// values.
bool Brisel_PelloraPref::savePreferences(int status) {
    if (!entriesValid()) {
        // An invalid entry is never written: the stored settings stay until it is fixed.
        facilities_.log.write(
            QStringLiteral("The settings are not saved while an entry is not valid."));
        return false;
    }
    // A valid address is stored in its one canonical spelling, which the field then shows.
    const QString host = entry::canonicalHost(ui_->bcvHost->text());
    if (host != ui_->bcvHost->text()) {
        ui_->bcvHost->setText(host);
    }
    // Read after the host field was corrected, so that the canonical spelling is what gets stored
    // and what later comparisons use.
    const PaneValues values = shownValues();
    const SaveOutcome outcome =
        savePaneValues(values, status != 0, !paneIsUnlocked(), facilities_.domains,
                       facilities_.credentials, facilities_.log);
    QStringList problems;
    // The key and the domain are stored apart and can fail apart, so both reasons may be shown
    // together.
    if (!outcome.key.ok()) {
        problems.append(
            localizedString(QStringLiteral("message_KeyNotSaved")).arg(outcome.key.error()));
    }
    if (!outcome.domain.ok()) {
        problems.append(
            localizedString(QStringLiteral("message_SettingsNotSaved"))
                .arg(facilities_.domains.locationOf(keys::kDomainName), outcome.domain.error()));
    }
    // Replaces the earlier list, so a save without problems also takes the old message away.
    saveProblems_ = problems;
    showSaveProblems();
    // Nothing new to read when the domain could not be written.
    if (outcome.domain.ok()) {
        // Comes after the write, and the message after that: a service that reads its settings on
        // hearing it finds the new ones.
        savedValues_ = values;
        sendNotification(words::kUpdatePreferences);
    }
    return outcome.domain.ok();
}

void Brisel_PelloraPref::showSaveProblems() {
    ui_->saveFailure->setText(saveProblems_.join(u'\n'));
    ui_->saveFailure->setVisible(!saveProblems_.isEmpty());
}

// There is one frame for service problems, and a newer problem takes the place of the one shown.
// serviceProblem_ remembers which kind it is, for clearServiceProblem to compare.
void Brisel_PelloraPref::showServiceProblem(ServiceProblem problem, const QString& text) {
    serviceProblem_ = problem;
    ui_->serviceProblem->setText(text);
    // Starting again is offered where the service itself did not start, stayed silent or failed.
    // For a listener that did not start or a request without an answer the button is hidden.
    retryButton_->setVisible(problem == ServiceProblem::ServiceNotStarted ||
                             problem == ServiceProblem::ServiceSilent ||
                             problem == ServiceProblem::ServiceFailed);
    ui_->serviceProblem->setVisible(true);
}

void Brisel_PelloraPref::clearServiceProblem(ServiceProblem problem) {
    // Callers name the kind of problem that has passed, often several in a row; a problem of
    // another kind stays on display.
    if (serviceProblem_ == problem) {
        serviceProblem_ = ServiceProblem::None;
        ui_->serviceProblem->setVisible(false);
        ui_->serviceProblem->setText(QString());
    }
}

void Brisel_PelloraPref::checkIfServiceIsRunning() {
    presence_.checkIfServiceIsRunning();
}

void Brisel_PelloraPref::serviceStartBegan() {
    clearServiceProblem(ServiceProblem::ServiceNotStarted);
    clearServiceProblem(ServiceProblem::ServiceSilent);
    clearServiceProblem(ServiceProblem::ServiceFailed);
    status_->showListener(ListenerShown::ServiceStarting);
}

void Brisel_PelloraPref::serviceStartFailed(const QString& reason) {
    status_->showListener(ListenerShown::ServiceNotRunning);
    showServiceProblem(ServiceProblem::ServiceNotStarted,
                       localizedString(QStringLiteral("message_ServiceNotStarted")).arg(reason));
}

void Brisel_PelloraPref::serviceStartSilent() {
    status_->showListener(ListenerShown::ServiceNotRunning);
    showServiceProblem(ServiceProblem::ServiceSilent,
                       localizedString(QStringLiteral("message_ServiceSilent")));
}

void Brisel_PelloraPref::serviceFailed(const platform::UnitState& state) {
    // The service manager's own word for how it ended, in the person's words where we know it.
    static const QMap<QString, QString> kEndings = {
        {QStringLiteral("start-limit-hit"), QStringLiteral("reason_FailedTooOften")},
        {QStringLiteral("exit-code"), QStringLiteral("reason_EndedWithError")},
        {QStringLiteral("signal"), QStringLiteral("reason_EndedBySignal")},
        {QStringLiteral("core-dump"), QStringLiteral("reason_Crashed")},
        {QStringLiteral("timeout"), QStringLiteral("reason_TimedOut")},
    };
    // The table holds text keys, so the words are looked up in the current translation at each
    // call. An ending it does not list is shown in the service manager's own word.
    const auto ending = kEndings.constFind(state.result);
    const QString reason =
        ending != kEndings.constEnd()
            ? localizedString(*ending)
            : localizedString(QStringLiteral("reason_EndedOtherwise")).arg(state.result);
    status_->showListener(ListenerShown::ServiceNotRunning);
    showServiceProblem(ServiceProblem::ServiceFailed,
                       localizedString(QStringLiteral("message_ServiceFailed")).arg(reason));
}

void Brisel_PelloraPref::serviceAppeared() {
    runsPage_->serviceAppeared();
    clearServiceProblem(ServiceProblem::ServiceNotStarted);
    clearServiceProblem(ServiceProblem::ServiceSilent);
    clearServiceProblem(ServiceProblem::ServiceFailed);
    // A new service tells its state by itself once it has decided whether its listener runs
    // (2.0 s after it began). It is not asked before: its answer would be "offline", and
    // saving that would turn run-at-start off before the service could act on it.
    if (status_->listener() == ListenerShown::ServiceStarting ||
        status_->listener() == ListenerShown::ServiceNotRunning) {
        // Replaces only a display that said the service was missing or starting; a state that a
        // message has already told is kept.
        status_->showListener(ListenerShown::Unknown);
    }
}

void Brisel_PelloraPref::serviceGone() {
    runsPage_->serviceGone();
    status_->showListener(ListenerShown::ServiceNotRunning);
    // The service held the link to the Corvane, so the display of the link cannot outlast it.
    status_->showLink(LinkShown::NotConnected);
    serviceHasEnded();
}

void Brisel_PelloraPref::sendNotification(const QString& message) {
    // Posting does not wait: an answer, if one comes, arrives in receivedNotification.
    facilities_.notifications.post(
        {words::kNotificationName, words::kPaneSender, {{words::kMessageKey, message}}});
}

void Brisel_PelloraPref::receivedNotification(const platform::Notification& notification) {
    if (notification.name != words::kNotificationName) {
        return;
    }
    // A message under this name, whatever it says, shows that the service is there, so the
    // problems of a missing service go before the message is even read.
    presence_.noteMessage();
    clearServiceProblem(ServiceProblem::ServiceNotStarted);
    clearServiceProblem(ServiceProblem::ServiceSilent);
    clearServiceProblem(ServiceProblem::ServiceFailed);
    const auto found = notification.userInfo.constFind(words::kMessageKey);
    // A notification without a message is not dropped: it is logged as "(null)" and goes on to
    // decodeStatus without a text.
    const std::optional<QString> message =
        found == notification.userInfo.constEnd() ? std::nullopt : std::optional<QString>(*found);
    facilities_.log.write(QStringLiteral("Brisel Pellora prefpane received info: %1")
                              .arg(message.value_or(QStringLiteral("(null)"))));

    // Just words about the listener count as the answer to a start or stop request; news of the
    // link leaves the wait running.
    if (message && isListenerWord(*message)) {
        awaitingAnswer_ = false;
        clearServiceProblem(ServiceProblem::RequestUnanswered);
    }
    const StatusUpdate update =
        decodeStatus(message, notification.userInfo.value(words::kReasonKey));
    // decodeStatus says which display changes first. The two tests on linkFirst exclude each
    // other, so the link is shown once.
    if (update.linkFirst && update.link) {
        status_->showLink(*update.link);
    }
    if (update.listener) {
        status_->showListener(*update.listener);
    }
    if (!update.linkFirst && update.link) {
        status_->showLink(*update.link);
    }
    // A failed start takes precedence over a hindrance. Without either, the problem goes only when
    // the listener is starting or running, so unrelated news does not wipe out the reason.
    if (!update.startFailure.isEmpty()) {
        showServiceProblem(
            ServiceProblem::ListenerNotStarted,
            localizedString(QStringLiteral("message_ListenerNotStarted")).arg(update.startFailure));
    } else if (!update.listenerHindrance.isEmpty()) {
        showServiceProblem(ServiceProblem::ListenerNotStarted,
                           localizedString(QStringLiteral("message_ListenerHindered"))
                               .arg(update.listenerHindrance));
    } else if (update.listener == ListenerShown::Starting ||
               update.listener == ListenerShown::Running) {
        clearServiceProblem(ServiceProblem::ListenerNotStarted);
    }
    // Comes last, because a stop makes setServerStatus save and post a message, and the display
    // should be right by then.
    switch (update.followUp) {
        case FollowUp::Started:
            setServerStatus(ServerStatus::Started);
            break;
        case FollowUp::Stopped:
            setServerStatus(ServerStatus::Stopped);
            break;
        case FollowUp::ServiceEnded:
            serviceHasEnded();
            break;
        case FollowUp::None:
            break;
    }
}

void Brisel_PelloraPref::serviceHasEnded() {
    presence_.noteServiceEnded();
    awaitingAnswer_ = false;
    clearServiceProblem(ServiceProblem::RequestUnanswered);
    // Not a stop of the listener: nothing is saved, so the stored run-at-start stays as the
    // user left it and the next session's service does what it did.
    ui_->toggleStartStop->setText(localizedString(QStringLiteral("button_Start")));
    // Set directly, since setServerStatus would save the settings on the way to Stopped.
    currentServerStatus_ = ServerStatus::Stopped;
    // Takes effect only with the lock open.
    setEnabled(true);
}

void Brisel_PelloraPref::toggleStatus() {
    // Whatever is not stopped leads to a stop, a requested start too: that is how the button works
    // while it reads as cancel.
    if (currentServerStatus_ == ServerStatus::Stopped) {
        setServerStatus(ServerStatus::StartRequested);
        return;
    }
    setServerStatus(ServerStatus::StopRequested);
    // Without an answering service nobody confirms the stop: the pane is stopped at once.
    if (!presence_.isRunning()) {
        setServerStatus(ServerStatus::Stopped);
    }
}

// Waits for the listener's answer to a start or stop. The wait ends early when
// receivedNotification hears a word about the listener or serviceHasEnded is called; both clear
// awaitingAnswer_.
void Brisel_PelloraPref::awaitAnswer(ServerStatus request) {
    awaitingAnswer_ = true;
    const int number = ++request_;
    facilities_.runLoop.callLater(kRequestAnswerTime, lifetime_.guard([this, number, request] {
        // A timer is not taken back when its request is settled, so it has to recognise that it is
        // out of date. If a start is request 4 and its cancelling request 5, the timer of 4 finds
        // 5 in request_ and does nothing; the flag covers a request that was answered.
        if (number != request_ || !awaitingAnswer_) {
            return;
        }
        awaitingAnswer_ = false;
        showServiceProblem(ServiceProblem::RequestUnanswered,
                           localizedString(request == ServerStatus::StartRequested
                                               ? QStringLiteral("message_StartUnanswered")
                                               : QStringLiteral("message_StopUnanswered")));
        // Editable again; whatever the service answers now sets the display right.
        setServerStatus(ServerStatus::Stopped);
        // The pane only assumed that the listener stopped, so it asks for the real state, and the
        // answer corrects it.
        sendNotification(words::kGetListenerStatus);
    }));
}

// Carries out the steps of a change of state and then records it. Requests come from the button,
// confirmed states from the service's messages or from a wait that ran out.
void Brisel_PelloraPref::setServerStatus(ServerStatus status) {
    switch (status) {
        case ServerStatus::StartRequested:
            // Saving comes before the start message, so that the listener starts with the settings
            // on display. After a refusal the method returns without recording the request, and
            // the pane stays in the state it was in.
            if (!savePreferences(static_cast<int32_t>(ServerStatus::StartRequested))) {
                // The service would run with the settings saved before, not with those shown.
                saveProblems_.append(localizedString(QStringLiteral("message_StartRefused")));
                showSaveProblems();
                return;
            }
            // From the request on, the fields keep what the listener was started with, until the
            // Stopped branch opens them again.
            setEnabled(false);
            ui_->toggleStartStop->setText(localizedString(QStringLiteral("button_Cancel")));
            sendNotification(words::kStartListener);
            // Only a running service can answer. Otherwise the start of the service is what to
            // wait for, and its outcome arrives through the serviceStart methods and
            // serviceAppeared.
            if (presence_.isRunning()) {
                awaitAnswer(status);
            } else {
                // The service starts its listener itself: run-at-start was just saved.
                presence_.startService();
            }
            break;
        case ServerStatus::Started:
            ui_->toggleStartStop->setText(localizedString(QStringLiteral("button_Stop")));
            break;
        case ServerStatus::StopRequested:
            sendNotification(words::kStopListener);
            // The button keeps its text until the stop is confirmed. With no service running there
            // is nobody to wait for, and toggleStatus moves on to Stopped itself.
            if (presence_.isRunning()) {
                awaitAnswer(status);
            }
            break;
        default:
            ui_->toggleStartStop->setText(localizedString(QStringLiteral("button_Start")));
            // The result is not used: a listener that has stopped is stopped even if the settings
            // cannot be saved. A failed write is shown by savePreferences itself.
            savePreferences(static_cast<int32_t>(status));
            setEnabled(true);
            break;
    }
    // Recorded after the steps above, so while they run currentServerStatus_ still names the state
    // before.
    currentServerStatus_ = status;
}

QString Brisel_PelloraPref::localizedString(const QString& key) const {
    // ID-based lookup: a key without an entry gives the key itself.
    return qtTrId(key.toUtf8().constData());
}

// Opens the chooser without blocking the pane. A chosen folder goes into the field only and is
// stored with the next save, so cancelling leaves the field as it was.
void Brisel_PelloraPref::selectScriptsDir() {
    auto* dialog = new QFileDialog(mainView()->window());
    dialog->setDirectory(startFolder(ui_->bplScriptsDir->text()));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    // Lets the person create a new folder from within the dialog.
    dialog->setOption(QFileDialog::ReadOnly, false);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        const QStringList chosen = dialog->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty()) {
            ui_->bplScriptsDir->setText(QDir::cleanPath(chosen.first()));
        }
        // This runs inside a signal of the dialog, so it is deleted once control is back in the
        // event loop, not at once. Cancelling passes here too.
        dialog->deleteLater();
    });
    dialog->open();
}

}  // namespace pellora::pane
