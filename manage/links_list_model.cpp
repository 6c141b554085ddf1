#include "manage/links_list_model.h"

#include "manage/links_manager.h"
#include "manage/links_state.h"

#include <QSet>

namespace norv::manage {

namespace {
QString slugOf(const QJsonObject& record) { return record.value(QLatin1String("slug")).toString(); }
} // namespace

LinkListModel::LinkListModel(const LinksManager& manager, QObject* parent)
    : QAbstractListModel(parent), m_manager(manager) {}

int LinkListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QHash<int, QByteArray> LinkListModel::roleNames() const {
    return {{SlugRole, "slug"},         {ShortLabelRole, "shortLabel"}, {ShortUrlRole, "shortUrl"},
            {TargetRole, "target"},     {FullTargetRole, "fullTarget"}, {StatusRole, "status"},
            {StatusTextRole, "statusText"}, {BadgesRole, "badges"},     {MetaLineRole, "metaLine"},
            {UidRole, "uid"},           {HasPasswordRole, "hasPassword"}};
}

QVariant LinkListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size()) return {};
    const QJsonObject& r = m_rows.at(index.row());
    const QString locale = m_manager.locale();
    const QString slug = slugOf(r);
    switch (role) {
    case SlugRole:
        return slug;
    case ShortLabelRole:
        return m_manager.shortLabel(slug);
    case ShortUrlRole:
        return m_manager.shortUrl(slug);
    case TargetRole:
        return truncateUrl(r.value(QLatin1String("url")).toString(), 72);
    case FullTargetRole:
        return r.value(QLatin1String("url")).toString();
    case StatusRole:
        return linkStatusName(linkStatus(r, m_manager.now()));
    case StatusTextRole:
        return linkStatusText(locale, linkStatus(r, m_manager.now()));
    case BadgesRole: {
        QStringList badges;
        for (LinkBadge b : linkBadges(r))
            badges << linkBadgeText(locale, b);
        return badges;
    }
    case MetaLineRole: {
        QString line = linkExpiryText(locale, r) + QStringLiteral(" · ") + linkRemainingText(locale, r, m_manager.now());
        const QString uid = r.value(QLatin1String("uid")).toString();
        if (m_manager.adminMode() && !uid.isEmpty())
            line += QStringLiteral(" · ") + tManager(locale, QStringLiteral("mem.memory.owner"), {{QStringLiteral("uid"), uid}});
        return line;
    }
    case UidRole:
        return r.value(QLatin1String("uid")).toString();
    case HasPasswordRole:
        return hasPassword(r);
    default:
        return {};
    }
}

void LinkListModel::setRecords(const QList<QJsonObject>& fresh) {
    const int before = count();
    QSet<QString> freshKeys;
    for (const QJsonObject& r : fresh)
        freshKeys.insert(slugOf(r));
    // Departing rows go first, from the bottom.
    for (int i = static_cast<int>(m_rows.size()) - 1; i >= 0; --i) {
        if (freshKeys.contains(slugOf(m_rows[i]))) continue;
        beginRemoveRows({}, i, i);
        m_rows.removeAt(i);
        endRemoveRows();
    }
    // Then each position takes its fresh row: kept in place, moved up, or inserted.
    for (int j = 0; j < fresh.size(); ++j) {
        const QString key = slugOf(fresh[j]);
        if (j < m_rows.size() && slugOf(m_rows[j]) == key) {
            if (m_rows[j] != fresh[j]) {
                m_rows[j] = fresh[j];
                Q_EMIT dataChanged(index(j), index(j));
            }
            continue;
        }
        int from = -1;
        for (int k = j + 1; k < m_rows.size(); ++k)
            if (slugOf(m_rows[k]) == key) from = k;
        if (from >= 0) {
            beginMoveRows({}, from, from, {}, j);
            m_rows.move(from, j);
            endMoveRows();
            if (m_rows[j] != fresh[j]) {
                m_rows[j] = fresh[j];
                Q_EMIT dataChanged(index(j), index(j));
            }
        } else {
            beginInsertRows({}, j, j);
            m_rows.insert(j, fresh[j]);
            endInsertRows();
        }
    }
    if (count() != before) Q_EMIT countChanged();
}

void LinkListModel::textsChanged() {
    if (!m_rows.isEmpty()) Q_EMIT dataChanged(index(0), index(count() - 1));
}

} // namespace norv::manage
