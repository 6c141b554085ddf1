// Catalog texts with any placeholder values: interpolation, plural selection by count in every
// language, and lookups of any key. Input: a language byte, a count, then NUL-separated text, names
// and values.
#include "app/i18n.h"
#include "fuzz/fuzz_support.h"

#include <cstring>

using namespace norv;
using norv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApplication();
    if (size < 1 + sizeof(double)) return 0;
    const QStringList locales = app::UI_LOCALES + QStringList{QStringLiteral("pt"), QString(), QStringLiteral("zh-TW")};
    const QString locale = locales.at(data[0] % locales.size());
    double count = 0;
    std::memcpy(&count, data + 1, sizeof count);
    const QList<QByteArray> parts = fuzz::bytesOf(data + 1 + sizeof count, size - 1 - sizeof count).split('\0');

    const QString text = QString::fromUtf8(parts.value(0));
    app::TextVars vars;
    for (qsizetype i = 1; i + 1 < parts.size(); i += 2)
        vars.append({QString::fromUtf8(parts.at(i)), QVariant(QString::fromUtf8(parts.at(i + 1)))});
    vars.append({QStringLiteral("count"), QVariant(count)});

    const QString filled = app::interpolate(text, vars);
    // Without any "{" nothing can be replaced.
    if (!text.contains(QLatin1Char('{'))) require(filled == text, "a text without placeholders is kept", filled);
    (void)app::pluralCategory(locale, count);
    const QString form = app::selectPluralForm(locale, text, count);
    if (!text.contains(QLatin1Char('|'))) require(form == text, "a text without forms is whole", form);

    // Any key: a known one gives its text, anything else falls back to the key.
    const QString key = text.left(80);
    const QString shown = app::t(locale, key, vars);
    if (!app::messageKeys().contains(key) && !key.contains(QLatin1Char('{')) && !key.contains(QLatin1Char('|')))
        require(shown == key, "an unknown key shows itself", shown);
    const QStringList& keys = app::messageKeys();
    if (!keys.isEmpty()) (void)app::t(locale, keys.at(static_cast<int>(data[0]) % keys.size()), vars);
    (void)app::uiLocaleFromTag(text.left(40));
    (void)app::detectUiLocale(text.left(200));
    return 0;
}
