#pragma once

// The rules by which the pane checks its entries. Pure text logic (QtCore only), so that it
// builds and behaves the same on every architecture the pane is built for. The readings of
// white space, integers, numbers and host addresses are the ones the service shares.

#include "common/EntryReading.h"

#include <QString>
#include <QVariant>

#include <cstdint>

namespace pellora::pane {

using entry::isNumeric;
using entry::isWhiteSpace;
using entry::readInteger;
using entry::trimString;

// The live rule: a number is judged as a port (0 to 65535 as unsigned 32-bit), a text as a
// dotted-quad host (entry::isHostAddress); anything else, an absent value included, is invalid.
bool isCanonical(const QVariant& value);

// The full check's rules: a host of four or more untrimmed parts of 0 to 255, and a port
// below 65536 as unsigned 32-bit.
bool ipAddressIsProper(const QString& text);
bool portIsProper(int32_t port);

}  // namespace pellora::pane
