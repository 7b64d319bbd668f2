#pragma once

// A line edit for a file system path: while it does not have the focus, a path longer than
// the field shows its beginning and its end with "…" between them, as file managers show
// long names, and its tooltip holds the whole path. Its text, and what screen readers read,
// is always the whole path.

#include "panehost/PaneHostExport.h"

#include <QLineEdit>

namespace pellora::panehost {

class PELLORA_PANEHOST_EXPORT PathField : public QLineEdit {
    Q_OBJECT

public:
    explicit PathField(QWidget* parent = nullptr);

    // What the field shows while it does not have the focus.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textArea() const;
};

}  // namespace pellora::panehost
