#include "pane/Brisel_PelloraPref.h"

#include "common/ControlWords.h"
#include "common/EntryReading.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "pane/Validation.h"
#include "platform/CredentialStore.h"
#include "platform/DomainStore.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/ServiceManager.h"
#include "ui_Brisel_PelloraPref.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>

#include <algorithm>
#include <chrono>

namespace pellora::pane {

using namespace std::chrono_literals;

namespace {

// The polkit action that stands for the administrator right of the lock.
const QString kUnlockAction = QStringLiteral("de.brisel.pellora.prefpane.unlock");
// The service's per-user unit, which the service manager starts.
const QString kServiceUnit = QStringLiteral("de.brisel.pellora.service");
const QString kTranslations = QStringLiteral(":/pellora-pane/i18n");
// A started service posts its first message 2.0 s after it began; this leaves time for the
// service manager too.
constexpr std::chrono::seconds kServiceAnswerTime = 10s;

enum StatusColor : int { kGrey = 0, kGreen = 1, kYellow = 2, kRed = 4 };

QString pictureOf(int code) {
    switch (code) {
        case kGreen:
            return QStringLiteral("green");
        case kYellow:
            return QStringLiteral("yellow");
        case kRed:
            return QStringLiteral("red");
        default:
            return QStringLiteral("grey");
    }
}

// The pane's own defaults for the five keys it shows, when the domain does not exist.
QVariantMap paneDefaults() {
    return QVariantMap{
        {keys::kBplPort, keys::kDefaultBplPort},
        {keys::kBplScriptsLocation, settings::defaultScriptsLocation()},
        {keys::kBcvHost, keys::kDefaultBcvHost},
        {keys::kBcvPort, keys::kDefaultBcvPort},
        {keys::kBcvGatewayKey, QString()},
    };
}

// Where the folder chooser opens: the folder in the field, or the nearest folder above it
// that exists; the home folder when the field names nothing that exists.
QString startFolder(const QString& fieldText) {
    QString path = fieldText.trimmed();
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) {
        path = QDir::homePath() + path.mid(1);
    }
    if (path.isEmpty() || QDir::isRelativePath(path)) {
        return QDir::homePath();
    }
    QFileInfo folder(QDir::cleanPath(path));
    while (!folder.isDir() && !folder.isRoot()) {
        folder.setFile(folder.absolutePath());
    }
    return folder.isDir() ? folder.absoluteFilePath() : QDir::homePath();
}

}  // namespace

Brisel_PelloraPref::Brisel_PelloraPref(const panehost::PaneFacilities& facilities)
    : facilities_(facilities), ui_(std::make_unique<Ui::Brisel_PelloraPref>()) {
    // The pane's texts come from its own translations; English when the language has none.
    if (translator_.load(QLocale(), QStringLiteral("pellora-pane"), QStringLiteral("_"),
                         kTranslations) ||
        translator_.load(QStringLiteral("pellora-pane_en"), kTranslations)) {
        QCoreApplication::installTranslator(&translator_);
    }
}

Brisel_PelloraPref::~Brisel_PelloraPref() {
    QCoreApplication::removeTranslator(&translator_);
}

QWidget* Brisel_PelloraPref::createMainView(QWidget* parent) {
    auto* view = new QWidget(parent);
    ui_->setupUi(view);
    ui_->bplVersion->setText(qtTrId("label_Version").arg(QStringLiteral(PELLORA_VERSION)));
    authView_ = new panehost::AuthorizationView(facilities_.authority, *this, view);
    authView_->setObjectName(QStringLiteral("authView"));
    authView_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    ui_->footerLayout->insertWidget(0, authView_, 1);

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
                ui_->toggleStartStop->setEnabled(value.isValid() && value.toBool());
            });
    connect(ui_->toggleStartStop, &QPushButton::clicked, this, [this] { toggleStatus(); });
    connect(ui_->selectScriptsDir, &QPushButton::clicked, this, [this] { selectScriptsDir(); });

    // A field keeps its width while its failure indicator comes and goes.
    for (QLabel* indicator : {ui_->bplPortFailure, ui_->bcvHostFailure, ui_->bcvPortFailure}) {
        QSizePolicy policy = indicator->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        indicator->setSizePolicy(policy);
    }
    alignFieldColumns();
    view->installEventFilter(this);
    return view;
}

bool Brisel_PelloraPref::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mainView() &&
        (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
         event->type() == QEvent::Polish)) {
        alignFieldColumns();
    }
    return PreferencePane::eventFilter(watched, event);
}

// The fields of both groups start and end at the same place: in each group the label column
// is as wide as the widest label of either, and so is the column after the fields.
void Brisel_PelloraPref::alignFieldColumns() {
    int labelWidth = 0;
    for (const QLabel* label : {ui_->bplPortLabel, ui_->bplScriptsDirLabel, ui_->bcvHostLabel,
                                ui_->bcvPortLabel, ui_->bcvKeyLabel}) {
        labelWidth = std::max(labelWidth, label->sizeHint().width());
    }
    int trailingWidth = ui_->selectScriptsDir->sizeHint().width();
    for (const QLabel* indicator :
         {ui_->bplPortFailure, ui_->bcvHostFailure, ui_->bcvPortFailure}) {
        trailingWidth = std::max(trailingWidth, indicator->sizeHint().width());
    }
    for (QGridLayout* grid : {ui_->listenerLayout, ui_->corvaneLayout}) {
        grid->setColumnMinimumWidth(0, labelWidth);
        grid->setColumnMinimumWidth(2, trailingWidth);
    }
}

void Brisel_PelloraPref::mainViewDidLoad() {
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

    const QVariantMap domain =
        facilities_.domains.persistentDomain(keys::kDomainName).value_or(paneDefaults());
    ui_->bplPort->setText(QString::number(settings::readInt(domain, keys::kBplPort)));
    ui_->bplScriptsDir->setText(
        settings::readText(domain, keys::kBplScriptsLocation).value_or(QString()));
    ui_->bcvHost->setText(settings::readText(domain, keys::kBcvHost).value_or(QString()));
    ui_->bcvPort->setText(QString::number(settings::readInt(domain, keys::kBcvPort)));
    const std::optional<QString> storedKey =
        facilities_.credentials.readSecret(keys::kCredentialService, keys::kCredentialAccount);
    ui_->bcvKey->setText(
        storedKey ? *storedKey
                  : settings::readText(domain, keys::kBcvGatewayKey).value_or(QString()));

    serviceIsRunning_ = false;
    sendNotification(words::kGetListenerStatus);
    facilities_.runLoop.callLater(2s, lifetime_.guard([this] { checkIfServiceIsRunning(); }));
}

void Brisel_PelloraPref::willUnselect() {
    if (!savePreferences(currentServerStatus())) {
        showUnsavedOnLeaving();
    }
}

void Brisel_PelloraPref::showUnsavedOnLeaving() {
    // The host closes the window whatever the pane does, so what is lost is logged and shown
    // before it closes. The gateway key is never shown or logged.
    facilities_.log.write(
        QStringLiteral("Leaving the pane with settings that could not be saved: BPL_Port %1, "
                       "BPL_ScriptsLocation %2, BCV_Host %3, BCV_Port %4.")
            .arg(ui_->bplPort->text(), ui_->bplScriptsDir->text(), ui_->bcvHost->text(),
                 ui_->bcvPort->text()));
    QMessageBox box(QMessageBox::Warning, localizedString(QStringLiteral("title_NotSaved")),
                    localizedString(QStringLiteral("message_NotSavedOnLeaving")) +
                        QStringLiteral("\n\n") +
                        localizedString(QStringLiteral("message_UnsavedValues"))
                            .arg(ui_->bplPort->text(), ui_->bplScriptsDir->text(),
                                 ui_->bcvHost->text(), ui_->bcvPort->text()),
                    QMessageBox::Ok, mainView()->window());
    box.setObjectName(QStringLiteral("notSavedMessage"));
    box.setInformativeText(saveProblems_.join(QLatin1Char('\n')));
    box.exec();
}

void Brisel_PelloraPref::didUnselect() {}

bool Brisel_PelloraPref::paneIsUnlocked() const {
    return authView_->isUnlocked();
}

void Brisel_PelloraPref::setEnabled(bool enabled) {
    if (enabled && !paneIsUnlocked()) {
        return;
    }
    for (QWidget* control :
         {static_cast<QWidget*>(ui_->selectScriptsDir), static_cast<QWidget*>(ui_->bplPort),
          static_cast<QWidget*>(ui_->bplScriptsDir), static_cast<QWidget*>(ui_->bcvHost),
          static_cast<QWidget*>(ui_->bcvPort), static_cast<QWidget*>(ui_->bcvKey)}) {
        control->setEnabled(enabled);
    }
}

void Brisel_PelloraPref::authorizationViewDidAuthorize(panehost::AuthorizationView&) {
    setEnabled(currentServerStatus_ == ServerStatus::Stopped);
    setServerMayStart(allIndicatorsHidden());
}

void Brisel_PelloraPref::authorizationViewDidDeauthorize(panehost::AuthorizationView&) {
    setEnabled(false);
    setServerMayStart(QVariant());
}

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

bool Brisel_PelloraPref::allIndicatorsHidden() const {
    return ui_->bplPortFailure->isHidden() && ui_->bcvHostFailure->isHidden() &&
           ui_->bcvPortFailure->isHidden();
}

void Brisel_PelloraPref::observeValueForKeyPath(const QString& keyPath, const QVariant& newValue) {
    const auto portReading = [&newValue] {
        return QVariant::fromValue(
            pane::readInteger(newValue.isValid() ? newValue.toString() : QString()));
    };
    if (keyPath == QLatin1String("enteredBplPort")) {
        ui_->bplPortFailure->setHidden(isCanonical(portReading()));
    } else if (keyPath == QLatin1String("enteredBcvHost")) {
        ui_->bcvHostFailure->setHidden(isCanonical(newValue));
    } else if (keyPath == QLatin1String("enteredBcvPort")) {
        ui_->bcvPortFailure->setHidden(isCanonical(portReading()));
    }
    setServerMayStart(allIndicatorsHidden());
}

bool Brisel_PelloraPref::isCanonical(const QVariant& value) const {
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

bool Brisel_PelloraPref::savePreferences(int status) {
    // A valid address is stored in its one canonical spelling, which the field then shows.
    const QString host = entry::canonicalHost(ui_->bcvHost->text());
    if (host != ui_->bcvHost->text()) {
        ui_->bcvHost->setText(host);
    }
    QVariantMap domain{
        {keys::kBplPort, readInteger(ui_->bplPort->text())},
        {keys::kBplRunAtStart, status != 0},
        {keys::kBplScriptsLocation, ui_->bplScriptsDir->text()},
        {keys::kBplPrefPaneLocked, !paneIsUnlocked()},
        {keys::kBcvHost, host},
        {keys::kBcvPort, readInteger(ui_->bcvPort->text())},
    };
    QStringList problems;
    const platform::Status keyWritten = facilities_.credentials.writeSecret(
        keys::kCredentialService, keys::kCredentialAccount, ui_->bcvKey->text());
    if (!keyWritten.ok()) {
        facilities_.log.write(
            QStringLiteral("Could not store the gateway key in the credential store: %1")
                .arg(keyWritten.error()));
        problems.append(
            localizedString(QStringLiteral("message_KeyNotSaved")).arg(keyWritten.error()));
        // A key still held in the domain from before the credential store stays there until
        // it could be moved, so that it is not lost.
        const std::optional<QVariantMap> previous =
            facilities_.domains.persistentDomain(keys::kDomainName);
        if (previous && previous->contains(keys::kBcvGatewayKey)) {
            domain.insert(keys::kBcvGatewayKey, previous->value(keys::kBcvGatewayKey));
        }
    }
    // Setting the domain replaces it whole and atomically: a failed write leaves the previous
    // settings in place, so the domain is never removed first.
    const platform::Status domainWritten =
        facilities_.domains.setPersistentDomain(keys::kDomainName, domain);
    if (!domainWritten.ok()) {
        facilities_.log.write(
            QStringLiteral("Could not save the settings: %1").arg(domainWritten.error()));
        problems.append(
            localizedString(QStringLiteral("message_SettingsNotSaved")).arg(domainWritten.error()));
    }
    saveProblems_ = problems;
    showMessages();
    // Nothing new to read when the domain could not be written.
    if (domainWritten.ok()) {
        sendNotification(words::kUpdatePreferences);
    }
    return domainWritten.ok();
}

void Brisel_PelloraPref::showMessages() {
    QStringList lines = saveProblems_;
    if (!serviceProblem_.isEmpty()) {
        lines.append(serviceProblem_);
    }
    ui_->saveFailure->setText(lines.join(QLatin1Char('\n')));
    ui_->saveFailure->setVisible(!lines.isEmpty());
}

void Brisel_PelloraPref::checkIfServiceIsRunning() {
    if (serviceIsRunning_) {
        return;
    }
    startService();
}

void Brisel_PelloraPref::startService() {
    facilities_.log.write(QStringLiteral("Brisel Pellora service not running, try to start..."));
    facilities_.services.enableAndStart(kServiceUnit,
                                        lifetime_.guard([this](const platform::Status& started) {
                                            serviceStartFinished(started);
                                        }));
}

void Brisel_PelloraPref::serviceStartFinished(const platform::Status& started) {
    if (!started.ok()) {
        facilities_.log.write(
            QStringLiteral("Could not start Brisel Pellora service! The system says: %1")
                .arg(started.error()));
        if (!serviceIsRunning_) {
            serviceProblem_ =
                localizedString(QStringLiteral("message_ServiceNotStarted")).arg(started.error());
            showMessages();
        }
        return;
    }
    facilities_.runLoop.callLater(kServiceAnswerTime, lifetime_.guard([this] {
        if (!serviceIsRunning_) {
            serviceProblem_ = localizedString(QStringLiteral("message_ServiceSilent"));
            showMessages();
        }
    }));
}

void Brisel_PelloraPref::sendNotification(const QString& message) {
    facilities_.notifications.post(
        {words::kNotificationName, words::kPaneSender, {{words::kMessageKey, message}}});
}

void Brisel_PelloraPref::receivedNotification(const platform::Notification& notification) {
    if (notification.name != words::kNotificationName) {
        return;
    }
    serviceIsRunning_ = true;
    if (!serviceProblem_.isEmpty()) {
        serviceProblem_.clear();
        showMessages();
    }
    const auto found = notification.userInfo.constFind(words::kMessageKey);
    const std::optional<QString> message =
        found == notification.userInfo.constEnd() ? std::nullopt : std::optional<QString>(*found);
    facilities_.log.write(QStringLiteral("Brisel Pellora prefpane received info: %1")
                              .arg(message.value_or(QStringLiteral("(null)"))));

    const auto showListener = [this](int colour, const char* key) {
        setStatusColor(colour, ui_->bplStatusIcon);
        ui_->bplStatusLabel->setText(localizedString(QLatin1String(key)));
    };
    const auto showLink = [this](int colour, const char* key) {
        setStatusColor(colour, ui_->bcvStatusIcon);
        ui_->bcvStatusLabel->setText(localizedString(QLatin1String(key)));
    };
    const QString word = message.value_or(QString());
    if (message && word == words::kListenerIsStarting) {
        showListener(kYellow, "message_BPLstarting");
    } else if (message && word == words::kListenerDidStart) {
        showListener(kGreen, "message_BPLstarted");
        setServerStatus(ServerStatus::Started);
    } else if (message && word == words::kListenerIsStopping) {
        showListener(kYellow, "message_BPLstopping");
    } else if (message && word == words::kListenerDidStop) {
        showListener(kRed, "message_BPLstopped");
        setServerStatus(ServerStatus::Stopped);
    } else if (message && word == words::kCorvaneConnecting) {
        showLink(kRed, "message_BCVconnecting");
    } else if (message && word == words::kCorvaneConnected) {
        showLink(kYellow, "message_BCVconnected");
    } else if (message && word == words::kCorvaneAuthorized) {
        showLink(kGreen, "message_BCVauthed");
    } else if (message && word == words::kCorvaneUnauthorized) {
        showLink(kYellow, "message_BCVunauthed");
    } else if (message && word == words::kCorvaneDisconnected) {
        showLink(kRed, "message_BCVdisconnected");
    } else if (message && word == words::kBothStopped) {
        showListener(kRed, "message_BPLstopped");
        showLink(kRed, "message_BCVdisconnected");
        setServerStatus(ServerStatus::Stopped);
    } else if (message && word == words::kServerDidExit) {
        showListener(kGrey, "message_ServiceEnded");
        showLink(kRed, "message_BCVdisconnected");
        serviceHasEnded();
    } else {
        showLink(kGrey, "message_BCVunknown");
        showListener(kGrey, "message_BPLunknown");
    }
}

void Brisel_PelloraPref::serviceHasEnded() {
    serviceIsRunning_ = false;
    // Not a stop of the listener: nothing is saved, so the stored run-at-start stays as the
    // user left it and the next session's service does what it did.
    ui_->toggleStartStop->setText(localizedString(QStringLiteral("button_Start")));
    currentServerStatus_ = ServerStatus::Stopped;
    setEnabled(true);
}

void Brisel_PelloraPref::toggleStatus() {
    if (currentServerStatus_ == ServerStatus::Stopped) {
        setServerStatus(ServerStatus::StartRequested);
        return;
    }
    setServerStatus(ServerStatus::StopRequested);
    // Without an answering service nobody confirms the stop: the pane is stopped at once.
    if (!serviceIsRunning_) {
        setServerStatus(ServerStatus::Stopped);
    }
}

void Brisel_PelloraPref::setServerStatus(ServerStatus status) {
    switch (status) {
        case ServerStatus::StartRequested:
            if (!savePreferences(static_cast<int32_t>(ServerStatus::StartRequested))) {
                // The service would run with the settings saved before, not with those shown.
                saveProblems_.append(localizedString(QStringLiteral("message_StartRefused")));
                showMessages();
                return;
            }
            setEnabled(false);
            ui_->toggleStartStop->setText(localizedString(QStringLiteral("button_Cancel")));
            sendNotification(words::kStartListener);
            if (!serviceIsRunning_) {
                startService();
            }
            break;
        case ServerStatus::Started:
            ui_->toggleStartStop->setText(localizedString(QStringLiteral("button_Stop")));
            break;
        case ServerStatus::StopRequested:
            sendNotification(words::kStopListener);
            break;
        default:
            ui_->toggleStartStop->setText(localizedString(QStringLiteral("button_Start")));
            savePreferences(static_cast<int32_t>(status));
            setEnabled(true);
            break;
    }
    currentServerStatus_ = status;
}

QString Brisel_PelloraPref::localizedString(const QString& key) const {
    // ID-based lookup: a key without an entry gives the key itself.
    return qtTrId(key.toUtf8().constData());
}

void Brisel_PelloraPref::setStatusColor(int code, QLabel* imageView) {
    imageView->setPixmap(
        QPixmap(QStringLiteral(":/pellora-pane/status/%1.png").arg(pictureOf(code))));
}

void Brisel_PelloraPref::selectScriptsDir() {
    auto* dialog = new QFileDialog(mainView()->window());
    dialog->setDirectory(startFolder(ui_->bplScriptsDir->text()));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setOption(QFileDialog::ReadOnly, false);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        const QStringList chosen = dialog->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty()) {
            ui_->bplScriptsDir->setText(QDir::cleanPath(chosen.first()));
        }
        dialog->deleteLater();
    });
    dialog->open();
}

}  // namespace pellora::pane
