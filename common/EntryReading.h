#pragma once

// How both programs read the texts a person types into the pane: white space, integers,
// numbers, and the Corvane's address. The service reads BCV_Host by these same rules, so that
// an address means one thing to the pane, to the link and to the listener.

#include <QString>

#include <cstdint>

namespace pellora::entry {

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

// The pane's reading of a dotted quad: trimmed length 7 to 15, exactly four parts separated by
// ".", each a number whose integer reading is 0 to 254. Every part is read as decimal, so
// "010.001.002.003" is 10.1.2.3.
bool isDottedQuad(const QString& text);

// The pane's rule for a host address: a dotted quad (isDottedQuad) that is the address of one
// computer, so neither in 0.0.0.0/8 (0.0.0.0 stands for every address of this computer), nor
// multicast (224.0.0.0/4), nor reserved (240.0.0.0/4, which holds the broadcast address).
bool isHostAddress(const QString& text);

// True for a text that the system's own reading of an IPv4 address (inet_aton: the dotted
// quad and its short, octal and hexadecimal forms, which a name lookup also takes) reads as an
// address in 0.0.0.0/8, 224.0.0.0/4 or 240.0.0.0/4: a connection there reaches this computer,
// a group or nobody, never one Corvane. Names and other texts give false.
bool isNonUnicastAddress(const QString& text);

// The one meaning of a host address: for a dotted quad (isDottedQuad), the dotted quad of its
// four integer readings ("010.001.002.003" and " +10.1.2.3" give "10.1.2.3"); any other text
// is returned unchanged.
QString canonicalHost(const QString& text);

}  // namespace pellora::entry
