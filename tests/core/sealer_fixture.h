#pragma once
// A reversible, recognisable sealer and a dump of a key-value store: enough to show what is
// written sealed and what is read back.
#include "core/error.h"
#include "core/kv_store.h"
#include "core/sealer.h"

#include <QByteArray>
#include <QString>

namespace norv::test {

class TestSealer final : public core::SecretSealer {
public:
    static constexpr char kPrefix[] = "test-sealed:";
    QString seal(const QString& plain) override {
        return QLatin1String(kPrefix) + QString::fromLatin1(plain.toUtf8().toBase64());
    }
    QString unseal(const QString& text) override {
        if (!isSealed(text)) return text;
        auto decoded = QByteArray::fromBase64Encoding(text.mid(int(sizeof kPrefix) - 1).toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) throw core::NorvShareError(QStringLiteral("internal"), QStringLiteral("cannot open"));
        return QString::fromUtf8(decoded.decoded);
    }
    bool isSealed(const QString& text) const override { return text.startsWith(QLatin1String(kPrefix)); }
};

// Every key and value of the store, one "key=value" line each.
inline QString rawContents(core::KeyValueStore& store) {
    QString all;
    for (int i = 0; i < store.count(); ++i) {
        const QString key = *store.keyAt(i);
        all += key + QLatin1Char('=') + store.get(key).value_or(QString()) + QLatin1Char('\n');
    }
    return all;
}

} // namespace norv::test
