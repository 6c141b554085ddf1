/*
 * Encodes a text once when the value is set and keeps the matrix, so that a repaint or a resize
 * only lays out and draws it again for the item's current size and pixel ratio.
 */
#include "manage/qml/qr_code_item.h"

#include <QPainter>
#include <QQuickWindow>
#include <cmath>

namespace norv::manage {

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(false);
    setOpaquePainting(false);
    connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void QrCodeItem::setValue(const QString& value) {
    if (m_value == value) return;
    m_value = value;
    m_matrix = encodeQr(value);
    // An empty value has no matrix either, yet counts as nothing to show, not as a failure.
    m_failed = !value.isEmpty() && !m_matrix;
    Q_EMIT valueChanged();
    update();
}

void QrCodeItem::paint(QPainter* painter) {
    if (!m_matrix) return;
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // The shorter side rules: 100 by 120 units at a ratio of 1.5 give a square of 150 device
    // pixels.
    const int pixels = static_cast<int>(std::floor(std::min(width(), height()) * ratio));
    if (pixels <= 0) return;
    painter->save();
    // Modules are laid out in device pixels, so each one covers whole pixels.
    painter->scale(1.0 / ratio, 1.0 / ratio);
    paintQr(*painter, *m_matrix, pixels);
    painter->restore();
}

} // namespace norv::manage
