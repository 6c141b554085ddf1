#pragma once
// The short links on screen, one row per link keyed by slug. Rows follow a fresh list by removes,
// inserts and data changes, so cards keep their delegates (and open panels) across reloads.
#include <QAbstractListModel>
#include <QJsonObject>
#include <QList>
#include <functional>

namespace norv::manage {

class LinksManager;

class LinkListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        SlugRole = Qt::UserRole + 1,
        ShortLabelRole,
        ShortUrlRole,
        TargetRole,      // the destination, shortened for display
        FullTargetRole,  // the destination as stored
        StatusRole,      // "active", "expiring", "expired"
        StatusTextRole,
        BadgesRole,      // texts of the capability badges
        MetaLineRole,    // expiry · remaining (· owner)
        UidRole,
        HasPasswordRole,
    };
    Q_ENUM(Role)

    explicit LinkListModel(const LinksManager& manager, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_rows.size()); }
    const QList<QJsonObject>& records() const { return m_rows; }
    void setRecords(const QList<QJsonObject>& fresh);
    // Texts were formatted anew (language, clock, mode).
    void textsChanged();

Q_SIGNALS:
    void countChanged();

private:
    const LinksManager& m_manager;
    QList<QJsonObject> m_rows;
};

} // namespace norv::manage
