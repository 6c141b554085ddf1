#pragma once
// A list model base that brings its rows in line with a freshly read list by row removes, inserts and
// data changes, so that views keep their delegates, scroll position and focus across a reload.
#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QString>

namespace norv::app {

class SyncedListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

protected:
    // rows is the model's storage. Rows are matched by key(row); the rows that stay must keep their
    // relative order in fresh (true for lists sorted by a field that is part of the key), otherwise the
    // model is reset, which is correct, only less gentle. same(a, b) tells whether a kept row changed.
    template <typename Row, typename Key, typename Same>
    void syncRows(QList<Row>& rows, const QList<Row>& fresh, Key key, Same same) {
        QSet<QString> freshKeys;
        for (const Row& r : fresh)
            freshKeys.insert(key(r));
        for (int i = static_cast<int>(rows.size()) - 1; i >= 0; --i) {
            if (freshKeys.contains(key(rows[i]))) continue;
            // The whole run of departing rows that ends here goes in one step.
            int first = i;
            while (first > 0 && !freshKeys.contains(key(rows[first - 1])))
                --first;
            beginRemoveRows({}, first, i);
            rows.remove(first, i - first + 1);
            endRemoveRows();
            i = first;
        }

        int seek = 0;
        for (const Row& r : rows) {
            const QString k = key(r);
            while (seek < fresh.size() && key(fresh[seek]) != k)
                ++seek;
            if (seek == fresh.size()) {
                beginResetModel();
                rows = fresh;
                endResetModel();
                return;
            }
            ++seek;
        }

        for (int j = 0; j < fresh.size(); ++j) {
            if (j < rows.size() && key(rows[j]) == key(fresh[j])) {
                if (!same(rows[j], fresh[j])) {
                    rows[j] = fresh[j];
                    Q_EMIT dataChanged(index(j), index(j));
                }
                continue;
            }
            int last = j;
            if (j < rows.size()) {
                const QString next = key(rows[j]);
                while (last + 1 < fresh.size() && key(fresh[last + 1]) != next)
                    ++last;
            } else {
                last = static_cast<int>(fresh.size()) - 1;
            }
            beginInsertRows({}, j, last);
            for (int n = j; n <= last; ++n)
                rows.insert(n, fresh[n]);
            endInsertRows();
            j = last;
        }
    }

    // Every row's texts were formatted anew (a language switch, the clock moved on).
    void allRowsChanged(const QList<int>& roles = {}) {
        if (rowCount() > 0) Q_EMIT dataChanged(index(0), index(rowCount() - 1), roles);
    }
};

} // namespace norv::app
