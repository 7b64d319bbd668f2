#pragma once

// Splits the argument part of a script command into arguments, one row of fields separated by
// single spaces, with double quotes around fields that hold spaces.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace pellora::server {

// The fields of the first row of `text`, or nothing when it yields no row (empty, or starting
// with a line break).
std::optional<QStringList> parseArgumentRow(QStringView text);

// The argument list: the fields of the row, or none.
QStringList splitArguments(QStringView text);

}  // namespace pellora::server
