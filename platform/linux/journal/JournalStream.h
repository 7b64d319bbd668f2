#pragma once

// The journal's sockets and its native protocol, as systemd's services meet them.

#include <QByteArray>
#include <QByteArrayView>

namespace pellora::platform {

// Whether this process's standard error is the journal stream that systemd names in
// JOURNAL_STREAM ("DEVICE:INODE").
bool standardErrorGoesToJournal();

// A datagram socket connected to the journal's socket at `path`, or -1.
int connectToJournal(const char* path);

// One field of an entry in the journal's native protocol: "NAME=value\n", or, for a value that
// holds a line break, "NAME\n", its length in 64 bits little-endian, the value and "\n".
void appendJournalField(QByteArray& entry, QByteArrayView name, QByteArrayView value);
// The room that field takes, and the same field written to `out` (that room); returns where it
// ends. An entry is put together in a buffer that is kept, without an allocation per field.
qsizetype journalFieldSize(QByteArrayView name, QByteArrayView value);
char* writeJournalField(char* out, QByteArrayView name, QByteArrayView value);

}  // namespace pellora::platform
