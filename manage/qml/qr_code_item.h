#pragma once
// A QR code drawn in the item: a whole number of device pixels per module, whatever the screen's pixel
// ratio, with the leftover added to the margin. An empty value draws nothing; a value the encoder cannot
// hold sets `failed`, and the view shows the text instead.
#include "manage/qr_code.h"

#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace norv::manage {

class QrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY valueChanged)
    Q_PROPERTY(int modules READ modules NOTIFY valueChanged)
public:
    explicit QrCodeItem(QQuickItem* parent = nullptr);

    QString value() const { return m_value; }
    void setValue(const QString& value);
    bool failed() const { return m_failed; }
    int modules() const { return m_matrix ? m_matrix->width : 0; }
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void valueChanged();

private:
    QString m_value;
    std::optional<QrMatrix> m_matrix;
    bool m_failed = false;
};

} // namespace norv::manage
