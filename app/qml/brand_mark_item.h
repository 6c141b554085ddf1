#pragma once
// The square brand mark: the product's initial on a 135° gradient in a rounded square, painted with
// QPainter at the screen's pixel density (cheaper to make than a script-drawn canvas).
#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace norv::app {

class BrandMarkItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString letter MEMBER m_letter NOTIFY appearanceChanged)
    Q_PROPERTY(QColor startColor MEMBER m_startColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor endColor MEMBER m_endColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor textColor MEMBER m_textColor NOTIFY appearanceChanged)
    Q_PROPERTY(qreal radius MEMBER m_radius NOTIFY appearanceChanged)
public:
    explicit BrandMarkItem(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void appearanceChanged();

private:
    QString m_letter = QStringLiteral("n");
    QColor m_startColor;
    QColor m_endColor;
    QColor m_textColor;
    qreal m_radius = 9;
};

} // namespace norv::app
