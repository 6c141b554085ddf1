#pragma once
// The short links on screen, one row per link keyed by slug. Rows follow a fresh list by removes,
// inserts and data changes, so cards keep their delegates (and open panels) across reloads.
#include "manage/keyed_record_model.h"

#include <QJsonObject>
#include <QList>
#include <functional>

namespace norv::manage {

class LinksManager;

class LinkListModel : public KeyedRecordModel {
    Q_OBJECT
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

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    const LinksManager& m_manager;
};

} // namespace norv::manage
