#pragma once

// Splits the argument part of a script command into arguments, one row of fields separated by
// single spaces, with double quotes around fields that hold spaces. The text is bytes in an
// ASCII-compatible encoding (UTF-8): only its ASCII bytes have a meaning here.

#include <QByteArrayList>
#include <QByteArrayView>

#include <optional>

namespace pellora::server {

// The fields of the first row of `text`, or nothing when it yields no row (empty, or starting
// with a line break).
std::optional<QByteArrayList> parseArgumentRow(QByteArrayView text);

// The argument list: the fields of the row, or none.
QByteArrayList splitArguments(QByteArrayView text);

}  // namespace pellora::server
