/*
 * Turns one stored link record into the texts and flags a card shows, one role at a time. Nothing
 * formatted is kept: status, badges and dates are worked out on each read from the record, the
 * manager's language and its clock, so the manager must call textsChanged() when these change.
 * Targets and owner ids are escaped before display.
 */
#include "manage/links_list_model.h"

#include "manage/links_manager.h"
#include "manage/links_state.h"

#include "core/text.h"

namespace norv::manage {

// The manager passes itself in from its own constructor, so the reference is just stored here and
// not used.
LinkListModel::LinkListModel(const LinksManager& manager, QObject* parent)
    : KeyedRecordModel(QStringLiteral("slug"), parent), m_manager(manager) {}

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
    const QString slug = keyOf(r);
    switch (role) {
    case SlugRole:
        return slug;
    case ShortLabelRole:
        return m_manager.shortLabel(slug);
    case ShortUrlRole:
        return m_manager.shortUrl(slug);
    // Targets come from the service: a direction override would show another target than the real one.
    case TargetRole:
        // Escaping comes before shortening, so the limit of 72 applies to the text as shown and no
        // escape is added after the cut.
        return truncateUrl(core::escapeControls(r.value(QLatin1String("url")).toString()), 72);
    case FullTargetRole:
        return core::escapeControls(r.value(QLatin1String("url")).toString());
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
        // The owner is added in administrator mode only, and only when the record names one.
        if (m_manager.adminMode() && !uid.isEmpty())
            line += QStringLiteral(" · ") + tManager(locale, QStringLiteral("mem.memory.owner"), {{QStringLiteral("uid"), core::escapeControls(uid)}});
        return line;
    }
    case UidRole:
        return core::escapeControls(r.value(QLatin1String("uid")).toString());
    case HasPasswordRole:
        return hasPassword(r);
    default:
        return {};
    }
}

} // namespace norv::manage
