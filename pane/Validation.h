#pragma once

// The rules by which the pane checks its entries. Pure text logic (QtCore only), so that it
// builds and behaves the same on every architecture the pane is built for.

#include <QString>
#include <QVariant>

#include <cstdint>

namespace pellora::pane {

// The tab and the Unicode space separators (category Zs); line ends are not white space.
bool isWhiteSpace(QChar c);
// Removes white space at both ends.
QString trimString(const QString& text);

// Skips leading white space, takes an optional sign and then decimal digits up to the first
// other character; no digits give 0, values beyond the 32-bit range give its nearest limit.
int32_t readInteger(const QString& text);

// After any white space and line ends, a decimal number (sign, digits, optional exponent)
// followed by nothing but white space and line ends.
bool isNumeric(const QString& text);

// The live rule: a number is judged as a port (0 to 65535 as unsigned 32-bit), a text as a
// dotted-quad host (trimmed length 7 to 15, exactly four parts of 0 to 254); anything else,
// an absent value included, is invalid.
bool isCanonical(const QVariant& value);

// The full check's rules: a host of four or more untrimmed parts of 0 to 255, and a port
// below 65536 as unsigned 32-bit.
bool ipAddressIsProper(const QString& text);
bool portIsProper(int32_t port);

}  // namespace pellora::pane
