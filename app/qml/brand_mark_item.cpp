/*
 * Paints one letter, centred, over a diagonal two-colour gradient clipped to a rounded square the
 * size of the item. A changed property or a resize only schedules a repaint through update();
 * paint() then reads the current colours, radius and letter.
 */
#include "app/qml/brand_mark_item.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace norv::app {

BrandMarkItem::BrandMarkItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &BrandMarkItem::appearanceChanged, this, [this] { update(); });
    connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void BrandMarkItem::paint(QPainter* painter) {
    const qreal w = width();
    const qreal h = height();
    if (w <= 0 || h <= 0) return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::TextAntialiasing);
    // Top left to bottom right: 135°.
    QLinearGradient gradient(0, 0, w, h);
    gradient.setColorAt(0, m_startColor);
    gradient.setColorAt(1, m_endColor);
    QPainterPath square;
    square.addRoundedRect(QRectF(0, 0, w, h), m_radius, m_radius);
    painter->fillPath(square, gradient);

    // The weight of the window's headings: no other face of the font is loaded for one letter.
    QFont font = QGuiApplication::font();
    font.setWeight(QFont::DemiBold);
    // The letter takes 55% of the height: 32 gives 17.6, rounded to 18. Heights under about 0.9
    // would round to 0, which is no valid pixel size, hence the floor of 1.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(h * 0.55))));
    painter->setFont(font);
    painter->setPen(m_textColor);
    painter->drawText(QRectF(0, 1, w, h), Qt::AlignCenter, m_letter);
}

} // namespace norv::app
