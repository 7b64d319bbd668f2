#include "server/link/ClientConnection.h"

#include <QStringDecoder>

namespace pellora::server {

namespace {

constexpr char16_t kEndOfTransmission = u'\u0004';

std::optional<QString> decodeUtf8(const QByteArray& data) {
    // Every byte becomes a character, a leading byte-order mark included; any invalid or
    // unfinished sequence makes the whole arrival textless.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                       QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(data);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

ClientConnection::ClientConnection(std::unique_ptr<platform::FileHandle> fileHandle,
                                   ClientConnectionDelegate& delegate)
    : fileHandle_(std::move(fileHandle)), connectionDelegate_(&delegate) {
    if (const auto peer = fileHandle_->peerAddress()) {
        remotePort_ = peer->port;
        remoteAddress_ = peer->address;
    } else {
        remoteAddress_ = QStringLiteral("NULL");
    }
    observerId_ = fileHandle_->addReadObserver(
        [this](const QByteArray& data) { dataReceivedNotification(data); });
    fileHandle_->readInBackgroundAndNotify();
}

ClientConnection::~ClientConnection() {
    // Observation ends before the close, so nothing the close causes reaches this reader.
    fileHandle_->removeReadObserver(observerId_);
    connectionDelegate_ = nullptr;
    fileHandle_->closeFile();
    fileHandle_.reset();
}

QString ClientConnection::description() const {
    return QStringLiteral("%1:%2").arg(remoteAddress_, QString::number(remotePort_));
}

void ClientConnection::dataReceivedNotification(const QByteArray& data) {
    try {
        if (data.isEmpty()) {
            // The delegate normally destroys this reader here: touch nothing afterwards.
            connectionDelegate_->closeConnection(*this);
            return;
        }
        fileHandle_->readInBackgroundAndNotify();
        const std::optional<QString> text = decodeUtf8(data);
        if (text && text->startsWith(QChar(kEndOfTransmission))) {
            return;
        }
        connectionDelegate_->didReceiveMessage(text, data, *this);
    } catch (...) {
        // A failure while one arrival is handled must not end the reading; the next read is
        // already outstanding.
    }
}

}  // namespace pellora::server
